#pragma once
// The quick search: one folder tree walked for name patterns and an optional text,
// hits answered at the end, progress every 16 folders, at most 3000 hits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

// One hit of the quick search and the index search: components from the drive root.
struct SearchHit {
  std::vector<std::string> path;
  bool is_dir = false;
};

inline constexpr std::size_t kQuickHitCap = 3000;
// The largest file searched for the needle (one less than 8 MiB).
inline constexpr std::uint64_t kNeedleFileLimit = 8388607;

// {"path":[...],"isDir":bool} for each hit, in order, without white space.
std::string search_hits_json(const std::vector<SearchHit>& hits);

// Whether the file's text, lower-cased, holds the lower-cased needle. Only regular
// files (a link to one is followed) of at most kNeedleFileLimit bytes are read.
bool file_holds_needle(const std::string& path, const std::string& needle_lower);

// Walks the local folder `local` (whose components from the drive root are `path`) for
// names matching `pattern` and, with a needle, files holding it; stops at the hit cap or
// before the next folder once `cancel` is set. Sends {"dir","hits"} every 16th folder.
std::vector<SearchHit> fs_search_blocking(const std::string& local, const std::vector<std::string>& path,
                                          const std::string& pattern, const std::optional<std::string>& needle,
                                          const OpFlag& cancel, const std::shared_ptr<Channel>& progress);

}  // namespace qv
