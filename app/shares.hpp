#pragma once
// Network shares: a share name \\server\share gets a letter from Z downwards, stays
// among the drives for the run, and is recorded in shares.json for the next launch.
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"

namespace qv {

// The canonical \\server\share of a typed text, or one of the three syntax texts.
Result<std::string> parse_share_name(const std::string& text);
// A known share unchanged, or a new one with the next free letter (shares.json rewritten).
Result<Drive> add_share(AppState& st, const std::string& text);
// <data folder>/shares.json, or ./Quorvantile/shares.json with no home folder at all.
std::string shares_file_path();
// The file's pretty layout: two-blank indents, no line end after the last "]".
std::string shares_file_text(const std::vector<Drive>& shares);

// The first call of a run reads shares.json; every call appends the held shares that
// conflict with no listed drive (letter or root, ASCII case ignored).
void append_shares(AppState& st, std::vector<Drive>& drives);
// A path met by locate_path that begins with a share name: added when no root matches.
void add_share_for_locate(AppState& st, const std::string& path);

}  // namespace qv
