// The PPMd variant I coder in the library's engine slot: block encoders write their stream into
// the block's frames, block decoders read it from there (see engine.hpp).
#pragma once

#include <memory>

#include "engine.hpp"
#include "io.hpp"

namespace vexarc::ppmd {

// Errors on this side have the kind Other; a cancelled write gives IoError::cancelled().
IoResult<std::unique_ptr<BlockEncoder>> make_encoder(const PpmdParams& params, ByteWriter& frames,
                                                     const vexarc::CancelCheck& cancel);

// Reads the stream's first four bytes before it returns. Errors have the kind InvalidData,
// except those of the frames themselves, which pass unchanged.
IoResult<std::unique_ptr<BlockDecoder>> make_decoder(const PpmdParams& params, ByteReader& frames,
                                                     const vexarc::CancelCheck& cancel);

}  // namespace vexarc::ppmd
