#include "app/shares.hpp"

namespace qv {

// Placeholder until network shares are built: no shares are held.
void append_shares(AppState&, std::vector<Drive>&) {}
void add_share_for_locate(AppState&, const std::string&) {}

}  // namespace qv
