// Stand-ins for the content transforms not built yet (the VAC sound codec, Deflate
// recompression): each decoder refuses with a text naming its filter.
#include "transforms.hpp"

namespace vexarc {

bool deflate_recompression_available() { return false; }

Outcome<std::vector<std::vector<std::int64_t>>, std::string> vac_decode_frame(const std::uint8_t*, std::size_t, unsigned,
                                                                                unsigned, std::size_t) {
  return std::string("the VAC sound filter is not available in this build");
}

Outcome<std::vector<std::uint8_t>, Refusal> redeflux_recreate(const std::uint8_t*, std::size_t, const std::uint8_t*,
                                                              std::size_t) {
  return Refusal{std::string("Deflate reconstruction is not available in this build")};
}

}  // namespace vexarc
