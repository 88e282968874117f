#pragma once
// The media filters' own operations beyond the container seam: sample layout, byte planes,
// the picture filter, measurement and the summary's size text.
#include <string>
#include <utility>
#include <vector>

#include "transforms.hpp"

namespace vexarc {

// Signed samples, one vector per channel (emptied first).
void pcm_to_channels(const std::uint8_t* pcm, const AudioParams& a, std::size_t frames,
                     std::vector<std::vector<std::int64_t>>& ch);
// The group's byte planes; `running` holds one value per channel, carried across groups.
void audio_shuffle(const std::uint8_t* pcm, const AudioParams& a, std::size_t frames, bool delta,
                   std::vector<std::uint32_t>& running, std::vector<std::uint8_t>& out);
// `rows` holds stride × height bytes.
std::vector<std::uint8_t> image_filter_encode(const std::uint8_t* rows, const ImageParams& img);

AudioParams audio_params_of(const MediaProbe& m);
ImageParams image_params_of(const MediaProbe& m);

struct MediaMeasurement {
  std::vector<std::pair<std::uint8_t, std::uint64_t>> sizes;  // (method, size) in candidate order
  std::uint64_t sample_bytes = 0;
  std::uint64_t raw = 0;  // the same samples compressed without a filter
};
// With `keep`, a sound measured whole leaves its samples and coded VAC groups there.
IoResult<MediaMeasurement> measure_media_methods(int fd, const MediaProbe& m, int effort, MeasuredSound* keep = nullptr);
// The method a measurement picks: the first smallest, when it saves more than 2 %.
std::optional<std::uint8_t> pick_media_method(const MediaMeasurement& mm);

IoStatus copy_source_bytes(SourceReader& r, ByteWriter& chunks, std::uint64_t n);
std::string format_size_decimal(std::uint64_t n);

}  // namespace vexarc
