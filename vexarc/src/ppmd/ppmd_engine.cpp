// Adapter between the stand-alone PPMd coder and the library's engine slot.

#include "ppmd/ppmd_engine.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "ppmd/ppmd8.hpp"

namespace vexarc::ppmd {
namespace {

Params to_params(const PpmdParams& p) { return Params{p.order, p.memory, p.restore}; }

// The CancelCheck is captured by copy, so the poll does not refer to the caller's object.
CancelPoll to_poll(const vexarc::CancelCheck& c) {
  return [c] { return c.cancelled(); };
}

// The coder's output goes straight into the block's frames. When a frame write fails, that IoError
// is kept so status() can return it unchanged instead of the coder's text-only error.
class EngineEncoder : public BlockEncoder {
 public:
  explicit EngineEncoder(ByteWriter& frames) : frames_(frames) {}

  std::optional<Error> start(const PpmdParams& params, const vexarc::CancelCheck& cancel) {
    return enc_.start(
        to_params(params),
        [this](std::span<const std::uint8_t> bytes) -> std::optional<Error> {
          auto st = frames_.write(bytes.data(), bytes.size());
          if (st) return std::nullopt;
          frame_error_ = st.error();
          return Error{Errc::output, frame_error_->text()};
        },
        to_poll(cancel));
  }

  IoStatus write(const std::uint8_t* p, std::size_t n) override {
    return status(enc_.write(std::span<const std::uint8_t>(p, n)));
  }
  IoStatus finish() override { return status(enc_.finish(true)); }

 private:
  // The order of checks matters: an output error with a saved frame error gives back the frame's
  // own error, a cancel gives IoError::cancelled(), and anything else becomes Other with the
  // coder's text.
  IoStatus status(std::optional<Error> e) {
    if (!e) return {};
    if (e->code == Errc::output && frame_error_) return *frame_error_;
    if (e->code == Errc::cancelled) return IoError::cancelled();
    return IoError::other(e->text);
  }

  ByteWriter& frames_;
  Encoder enc_;
  std::optional<IoError> frame_error_;
};

// Input goes through a small buffer; whatever of it the decoder has not taken when its end mark
// comes is data after the stream, which the frame drain after the block could no longer see.
class EngineDecoder : public BlockDecoder {
 public:
  // The 8192-byte buffer is what each source call fills from the frames.
  explicit EngineDecoder(ByteReader& frames) : frames_(frames), buf_(8192) {}

  std::optional<IoError> start(const PpmdParams& params, const vexarc::CancelCheck& cancel) {
    auto e = dec_.start(
        to_params(params),
        [this]() -> SourceResult {
          auto r = frames_.read(buf_.data(), buf_.size());
          if (!r) {
            // A truncated frame or a missing zero frame ends the stream; the drain of the
            // frames after the block reports the truncation.
            if (r.error().kind == IoKind::UnexpectedEof && started_) return {};
            frame_error_ = r.error();
            return {{}, Error{Errc::input, frame_error_->text()}};
          }
          return {std::span<const std::uint8_t>(buf_.data(), *r), std::nullopt};
        },
        to_poll(cancel));
    started_ = true;
    if (!e) return std::nullopt;
    // Parameter errors get one fixed text; other start failures keep the coder's text, with the
    // kind InvalidData.
    if (e->code == Errc::bad_params) return IoError::invalid("Wrong PPMd parameter");
    return IoError::invalid(e->text);
  }

  IoResult<std::size_t> read(std::uint8_t* p, std::size_t n) override {
    auto r = dec_.read(std::span<std::uint8_t>(p, n));
    if (r.error) {
      if (r.error->code == Errc::input && frame_error_) return *frame_error_;
      if (r.error->code == Errc::cancelled) return IoError::cancelled();
      return IoError::invalid(r.error->text);
    }
    // A zero count with room left means the stream has ended. If it ended at its end mark but
    // bytes remain in the last buffer fill, those bytes follow the stream and are reported here.
    if (r.count == 0 && n > 0 && dec_.ended_at_mark() && !dec_.unconsumed().empty())
      return IoError::invalid("unexpected data after the end of a compressed block");
    return r.count;
  }

 private:
  ByteReader& frames_;
  std::vector<std::uint8_t> buf_;
  Decoder dec_;
  std::optional<IoError> frame_error_;
  bool started_ = false;
};

}  // namespace

IoResult<std::unique_ptr<BlockEncoder>> make_encoder(const PpmdParams& params, ByteWriter& frames,
                                                     const vexarc::CancelCheck& cancel) {
  // Running start here means bad parameters are reported by the factory, before any data is
  // written.
  auto enc = std::make_unique<EngineEncoder>(frames);
  if (auto e = enc->start(params, cancel)) {
    // Bad parameters become the same text the decoder uses, but with the kind Other.
    if (e->code == Errc::bad_params) return IoError::other("Wrong PPMd parameter");
    return IoError::other(e->text);
  }
  return std::unique_ptr<BlockEncoder>(std::move(enc));
}

IoResult<std::unique_ptr<BlockDecoder>> make_decoder(const PpmdParams& params, ByteReader& frames,
                                                     const vexarc::CancelCheck& cancel) {
  // start reads the stream's first bytes, so a stream too short for them fails here rather than on
  // the first read.
  auto dec = std::make_unique<EngineDecoder>(frames);
  if (auto e = dec->start(params, cancel)) return *e;
  return std::unique_ptr<BlockDecoder>(std::move(dec));
}

}  // namespace vexarc::ppmd
