#pragma once
// Network shares: loaded once per run from shares.json, appended by fs_add_share.
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"

namespace qv {

// The first call of a run reads shares.json; every call appends the held shares that
// conflict with no listed drive.
void append_shares(AppState& st, std::vector<Drive>& drives);
// Adds a share met by locate_path; failures leave the path to the existing roots.
void add_share_for_locate(AppState& st, const std::string& unc);

}  // namespace qv
