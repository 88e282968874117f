// Stand-ins for the content transforms until they are built: nothing is recognised as
// media, and every decoder refuses with a text naming its filter.
#include "transforms.hpp"

namespace vexarc {

bool media_transforms_available() { return false; }

MediaProbe probe_media_file(int, std::uint64_t) { return MediaProbe{}; }

Outcome<std::vector<std::vector<std::int32_t>>, std::string> vac_decode_frame(const std::uint8_t*, std::size_t, unsigned,
                                                                                unsigned, std::size_t) {
  return std::string("the VAC sound filter is not available in this build");
}

void channels_to_pcm(const std::vector<std::vector<std::int32_t>>&, const AudioParams&, std::size_t,
                     std::vector<std::uint8_t>& out) {
  out.clear();
}

void audio_unshuffle(const std::uint8_t*, const AudioParams&, std::size_t, bool, std::vector<std::int32_t>&,
                     std::vector<std::uint8_t>& out) {
  out.clear();
}

std::vector<std::uint8_t> image_filter_decode(const std::uint8_t*, const ImageParams&) { return {}; }

}  // namespace vexarc
