#pragma once
// What the container expects of the content transforms (media filters, the VAC sound
// codec and Deflate recompression). The container calls only these.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io.hpp"

namespace vexarc {

struct MediaProbe {
  std::uint8_t kind = 2;  // 0 sound, 1 picture, 2 none
  std::uint64_t data_offset = 0;
  std::uint64_t frames = 0;
  std::uint8_t channels = 0, bits = 0;
  bool big_endian = false, signed8 = false;
  std::uint32_t width = 0, height = 0;
  std::uint8_t bpp = 0;
  std::uint32_t stride = 0;
  std::uint8_t format = 0;  // 0 WAV, 1 AIFF, 2 MOD, 3 BMP
};

struct SourceReader {
  std::uint64_t remaining = 0;
  int fd = -1;
  std::uint32_t crc = 0;
};

struct AudioParams {
  std::uint64_t header_len = 0, frames = 0;
  std::uint8_t channels = 0, bits = 0;
  bool big_endian = false, signed8 = false;
};
struct ImageParams {
  std::uint64_t pixel_offset = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t bpp = 0;
  std::uint32_t stride = 0;
};

// True once the transforms are linked in; the planner never chooses filters otherwise.
bool media_transforms_available();
bool deflate_recompression_available();

MediaProbe probe_media_file(int fd, std::uint64_t size);
IoStatus read_source_exact(SourceReader& r, std::uint8_t* buf, std::size_t n);

// What measuring a sound file leaves for writing it. A sound measured whole had its VAC
// groups coded exactly as the payload codes them; the payload takes each of them over
// when the bytes it reads for that group are still the bytes that were measured.
struct MeasuredSound {
  int effort = -1;
  std::vector<std::uint8_t> pcm;    // every sample byte, from the first frame
  std::vector<std::uint8_t> coded;  // the groups as the payload holds them: length, then bytes
  std::vector<std::size_t> ends;    // where each group ends in `coded`
  std::size_t reused = 0;           // groups the payload took over
};

// Writing side of the media filters: the method worth using (none when no filter saves
// more than 2 %, or when measuring failed), the record's parameter bytes, and the filtered
// payload written into a chunk writer. Effort 0, 1 or 2 comes from the compression level.
std::optional<std::uint8_t> choose_media_method(int fd, const MediaProbe& m, int effort, MeasuredSound* keep = nullptr);
std::vector<std::uint8_t> media_filter_params(const MediaProbe& m);
IoStatus encode_media_payload(SourceReader& r, std::uint64_t size, const MediaProbe& m, std::uint8_t method, int effort,
                              ByteWriter& chunks, MeasuredSound* measured = nullptr);
// Display names: the filter of a record ("?" when unknown) and the probed source format.
std::string media_filter_name(std::uint8_t kind, std::uint8_t method);
std::string media_format_name(std::uint8_t format);

// Decoding side.
Outcome<std::vector<std::vector<std::int64_t>>, std::string> vac_decode_frame(const std::uint8_t* p, std::size_t k,
                                                                                unsigned channels, unsigned bits,
                                                                                std::size_t frames);
void channels_to_pcm(const std::vector<std::vector<std::int64_t>>& ch, const AudioParams& a, std::size_t frames,
                     std::vector<std::uint8_t>& out);
void audio_unshuffle(const std::uint8_t* planes, const AudioParams& a, std::size_t frames, bool delta,
                     std::vector<std::uint32_t>& state, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> image_filter_decode(const std::uint8_t* p, const ImageParams& img);

// A refusal carries an optional detail text. A rebuild that would pass `max_output` bytes
// stops there (too_long); one stopped by the cancel flag says so.
struct Refusal {
  std::optional<std::string> detail;
  bool too_long = false;
  bool cancelled = false;
};
Outcome<std::vector<std::uint8_t>, Refusal> redeflux_recreate(const std::uint8_t* inflated, std::size_t n,
                                                              const std::uint8_t* correction, std::size_t m,
                                                              std::uint64_t max_output = UINT64_MAX,
                                                              const std::atomic<bool>* cancel = nullptr);

}  // namespace vexarc
