#pragma once
// Removing a list of items of one folder, to the trash or for good, with a counting
// phase, pause, throttled progress and per-item errors (fs_remove_many).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

inline constexpr std::size_t kMaxRemoveErrors = 50;

struct RemoveManyResult {
  std::vector<std::string> removed;
  std::vector<std::string> errors;
  std::uint64_t error_count = 0;
  bool cancelled = false;
  OJson to_json() const;
};

struct RemoveManyRequest {
  std::string drive;
  std::vector<std::string> path;   // the folder
  std::vector<std::string> names;  // its items
  bool trash = false;
  std::uint32_t op = 0;
  std::shared_ptr<Channel> progress;  // RemoveProgress records
};

// The RemoveManyResult, or an error text when validation fails before any work.
Result<RemoveManyResult> remove_many(AppState& st, const RemoveManyRequest& req);

}  // namespace qv
