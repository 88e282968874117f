#pragma once
// Wiping named items of one folder: every regular, non-empty file among them and below
// them is overwritten in alternating 0x00/0xFF passes, truncated, synced and deleted;
// everything else is deleted as it is; folders go after their contents (fs_wipe).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

inline constexpr std::size_t kWipeBuffer = 1u << 20;
// A file with other hard links shares its bytes with them: it is left in place.
inline constexpr const char* kOtherLinksText = "{} has other links; wiping it would destroy them";

struct WipeTotals {
  std::uint64_t files = 0, dirs = 0, bytes = 0;
  OJson to_json() const;
};

struct WipeRequest {
  std::string drive;
  std::vector<std::string> path;
  std::vector<std::string> names;
  std::uint32_t passes = 1;
  std::uint32_t op = 0;
  std::shared_ptr<Channel> progress;  // WipeProgress records
};

Result<WipeTotals> wipe_items(AppState& st, const WipeRequest& req);
// Overwrites entry `name` of folder `dirfd` in place when it is a regular, non-empty
// file; the bytes overwritten (0 when nothing was). It does not delete the file. A file
// with other hard links is refused with kOtherLinksText (`shown` names it).
Result<std::uint64_t> wipe_file_at(int dirfd, const std::string& name, std::uint32_t passes, const OpFlag& cancel,
                                   const std::string& shown = {});

}  // namespace qv
