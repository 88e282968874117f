// Sound samples: the PCM layout read as samples and written back, and the byte-plane
// filters (Shuffle, Shuf+Delta), and the container's entry to the sound codec's decoder.
#include "media/media.hpp"
#include "vac/vac.hpp"

namespace vexarc {

namespace {

// Builds an unsigned value from `bytes` input bytes, taking the first byte as most significant
// when big_endian and the last byte otherwise. For example, {0x34, 0x12} gives 0x1234
// little-endian and 0x3412 big-endian. At most four bytes fit the result.
inline std::uint32_t raw_value(const std::uint8_t* p, unsigned bytes, bool big_endian) {
  std::uint32_t v = 0;
  if (big_endian)
    for (unsigned k = 0; k < bytes; k++) v = (v << 8) | p[k];
  else
    for (unsigned k = bytes; k-- > 0;) v = (v << 8) | p[k];
  return v;
}

// Width 32 is handled apart because shifting 1u by 32 is undefined; for 16 this gives 0xFFFF.
inline std::uint32_t mask_of(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1); }

}  // namespace

void pcm_to_channels(const std::uint8_t* pcm, const AudioParams& a, std::size_t frames,
                     std::vector<std::vector<std::int64_t>>& ch) {
  // Sample widths are whole bytes, so bits is taken as a multiple of 8.
  const unsigned c = a.channels, bytes = a.bits / 8;
  ch.resize(c);
  for (auto& v : ch) {
    v.clear();
    v.reserve(frames);
  }
  for (std::size_t i = 0; i < frames; i++)
    for (unsigned j = 0; j < c; j++) {
      // Samples are interleaved: frame i holds one sample per channel, in channel order.
      const std::uint8_t* p = pcm + (i * c + j) * bytes;
      std::int64_t s;
      // Unsigned 8-bit samples carry a bias of 128, so 0x80 becomes 0 and 0x00 becomes -128.
      if (bytes == 1) s = a.signed8 ? std::int64_t(std::int8_t(p[0])) : std::int64_t(p[0]) - 128;
      else {
        std::uint32_t raw = raw_value(p, bytes, a.big_endian);
        std::uint64_t sign = std::uint64_t(1) << (a.bits - 1);
        // Sign extension by xor and subtract: at 16 bits, raw 0xFFFF gives (0x7FFF - 0x8000) = -1,
        // and raw 0x0001 gives 1.
        s = std::int64_t((std::uint64_t(raw) ^ sign) - sign);
      }
      ch[j].push_back(s);
    }
}

Outcome<std::vector<std::vector<std::int64_t>>, std::string> vac_decode_frame(const std::uint8_t* p, std::size_t k,
                                                                                unsigned channels, unsigned bits,
                                                                                std::size_t frames) {
  return vac::vac_decode_frame(p, k, channels, bits, frames);
}

void channels_to_pcm(const std::vector<std::vector<std::int64_t>>& ch, const AudioParams& a, std::size_t frames,
                     std::vector<std::uint8_t>& out) {
  const unsigned c = a.channels, bytes = a.bits / 8;
  out.assign(frames * c * bytes, 0);
  std::uint8_t* p = out.data();
  for (std::size_t i = 0; i < frames; i++)
    for (unsigned j = 0; j < c; j++, p += bytes) {
      // Keeps the low `bits` of the two's complement value, so -1 at 16 bits becomes 0xFFFF.
      std::uint32_t v = std::uint32_t(std::uint64_t(ch[j][i])) & mask_of(a.bits);
      // Puts back the bias that pcm_to_channels removed: -128 becomes 0x00 and 0 becomes 0x80.
      if (bytes == 1 && !a.signed8) v ^= 0x80;
      // Byte k is the k-th least significant; for big-endian it is placed from the end of the
      // sample.
      for (unsigned k = 0; k < bytes; k++) p[a.big_endian ? bytes - 1 - k : k] = std::uint8_t(v >> (8 * k));
    }
}

// Output holds channels × bytes planes of `frames` bytes each. Plane j*bytes+k holds byte k (least
// significant first, whatever the source order) of channel j. With delta, each sample is first
// replaced by its difference, modulo 2^bits, from the previous sample of the same channel.
void audio_shuffle(const std::uint8_t* pcm, const AudioParams& a, std::size_t frames, bool delta,
                   std::vector<std::uint32_t>& running, std::vector<std::uint8_t>& out) {
  const unsigned c = a.channels, bytes = a.bits / 8;
  const std::uint32_t mask = mask_of(a.bits);
  // resize keeps existing entries, so the last sample of each channel carries into the next group;
  // only new slots start at 0.
  running.resize(c, 0);
  out.assign(frames * c * bytes, 0);
  for (std::size_t i = 0; i < frames; i++)
    for (unsigned j = 0; j < c; j++) {
      std::uint32_t v = raw_value(pcm + (i * c + j) * bytes, bytes, a.big_endian);
      if (delta) {
        // At 16 bits, going from 0x0003 to 0x0001 stores 0xFFFE.
        std::uint32_t d = (v - running[j]) & mask;
        running[j] = v;
        v = d;
      }
      // For 16-bit stereo with 100 frames, channel 1's low byte plane starts at (1*2+0)*100 = 200.
      for (unsigned k = 0; k < bytes; k++) out[(std::size_t(j) * bytes + k) * frames + i] = std::uint8_t(v >> (8 * k));
    }
}

// Inverse of audio_shuffle. `running` must be carried across groups exactly as it was when
// shuffling, or every delta after the first group comes back wrong.
void audio_unshuffle(const std::uint8_t* planes, const AudioParams& a, std::size_t frames, bool delta,
                     std::vector<std::uint32_t>& running, std::vector<std::uint8_t>& out) {
  const unsigned c = a.channels, bytes = a.bits / 8;
  const std::uint32_t mask = mask_of(a.bits);
  running.resize(c, 0);
  out.assign(frames * c * bytes, 0);
  std::uint8_t* p = out.data();
  for (std::size_t i = 0; i < frames; i++)
    for (unsigned j = 0; j < c; j++, p += bytes) {
      std::uint32_t v = 0;
      for (unsigned k = 0; k < bytes; k++) v |= std::uint32_t(planes[(std::size_t(j) * bytes + k) * frames + i]) << (8 * k);
      if (delta) {
        // Adding the previous sample modulo 2^bits undoes the masked subtraction in audio_shuffle.
        v = (v + running[j]) & mask;
        running[j] = v;
      }
      for (unsigned k = 0; k < bytes; k++) p[a.big_endian ? bytes - 1 - k : k] = std::uint8_t(v >> (8 * k));
    }
}

}  // namespace vexarc
