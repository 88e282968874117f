// Stand-in for the one content transform not built yet (the VAC sound codec): its decoder
// refuses with a text naming its filter.
#include "transforms.hpp"

namespace vexarc {

Outcome<std::vector<std::vector<std::int64_t>>, std::string> vac_decode_frame(const std::uint8_t*, std::size_t, unsigned,
                                                                                unsigned, std::size_t) {
  return std::string("the VAC sound filter is not available in this build");
}

}  // namespace vexarc
