#pragma once
// The lossless sound codec of the archive format. One frame group holds 1..4096 frames of
// 1..8 channels; the group carries no header, so the caller passes the channel count, the
// sample width and the frame count it knows from the entry's parameters and the group's
// place in the payload. Samples are signed values of the sample width held in 64 bits,
// one vector per channel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vexarc/error.hpp"

namespace vexarc::vac {

using Channels = std::vector<std::vector<std::int64_t>>;

inline constexpr std::size_t kMaxFrames = 4096;

// Decodes one group of `len` bytes. A valid group rebuilds values of `bits` bits; a
// damaged one answers one of the codec's fixed error texts and never allocates more than
// channels x frames samples. Arithmetic wraps, so a group that decodes to wrong samples is
// left to the entry's checksum.
Outcome<Channels, std::string> vac_decode_frame(const std::uint8_t* p, std::size_t len, unsigned channels,
                                                unsigned bits, std::size_t frames);

// Codes one group. Every channel holds the same number of frames (1..4096), each sample a
// signed value of `bits` bits; effort 0..2 widens the prediction search; `safe` writes the
// plainest stream (independent channels, samples stored as they are). Input that breaks
// these rules answers no bytes, which the caller's decoding check then refuses.
std::vector<std::uint8_t> vac_encode_frame(const Channels& channels, unsigned count, unsigned bits, unsigned effort,
                                           bool safe);

// One group as the archive writer stores it: coded at `effort`, decoded again and compared;
// a group that does not come back is coded again in safe mode and checked once more. Answers
// the group's bytes, or the self-check's error text when neither form comes back.
Outcome<std::vector<std::uint8_t>, std::string> vac_encode_checked(const Channels& channels, unsigned count,
                                                                   unsigned bits, unsigned effort);

namespace detail {
// The decoder with another bound on the zero run of one Rice value (the format's is 2^40,
// which only a group of more than 128 GiB could pass), so that tests can reach the refusal.
Outcome<Channels, std::string> decode_frame(const std::uint8_t* p, std::size_t len, unsigned channels, unsigned bits,
                                            std::size_t frames, std::uint64_t max_zero_run);
}  // namespace detail

}  // namespace vexarc::vac
