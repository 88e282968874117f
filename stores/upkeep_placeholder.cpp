#include <sstream>

#include "stores/upkeep.hpp"

// Placeholder until the stores are built: nothing is stored, so nothing moves.
namespace qv {

Result<std::uint64_t> move_tag_rows(const std::string&, const std::string&) { return std::uint64_t{0}; }
Status move_size_rows(const std::string&, const std::string&) { return {}; }
Status forget_tag_rows(const std::string&) { return {}; }
Status forget_size_rows(const std::string&) { return {}; }
std::vector<std::string> lookup_tags(const std::string&) { return {}; }
std::vector<std::string> split_tags(const std::string& stored) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(stored);
  while (std::getline(in, piece, '\n'))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

}  // namespace qv
