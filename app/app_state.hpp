#pragma once
// The one shared state of the back end. Each field has its own mutex, held for one
// lookup or update; the lock rules are in drives.cpp and shares.cpp.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

struct Drive {
  std::string id;     // one capital letter
  std::string root;   // local folder, or the share name for a network share
  std::string label;
  std::string kind;   // "root", "volume" or "network"
  bool operator==(const Drive&) const = default;
};

// One shared cancel or pause flag. Relaxed: it publishes nothing but its own value.
struct OpFlag {
  std::atomic<bool> value{false};
  bool get() const { return value.load(std::memory_order_relaxed); }
  void set(bool v) { value.store(v, std::memory_order_relaxed); }
};
using OpFlagRef = std::shared_ptr<OpFlag>;

class RemoteSession;  // defined by remote/

struct AppState {
  std::mutex shares_mu;
  std::vector<Drive> shares;

  std::mutex drive_roots_mu;
  std::map<std::string, std::string> drive_roots;  // letter -> root

  std::mutex shares_loaded_mu;
  bool shares_loaded = false;

  std::mutex cancel_mu;
  std::unordered_map<std::uint32_t, OpFlagRef> cancel_flags;

  std::mutex pause_mu;
  std::unordered_map<std::uint32_t, OpFlagRef> pause_flags;

  std::mutex sessions_mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<RemoteSession>> sessions;

  std::atomic<std::uint32_t> next_session_id{0};
};

// Operation registry: get-or-create under the map's lock, so a cancel that arrives
// before the work starts is honoured by the body when it asks.
OpFlagRef op_cancel_flag(AppState& st, std::uint32_t op);
OpFlagRef op_pause_flag(AppState& st, std::uint32_t op);
void op_forget(AppState& st, std::uint32_t op);

}  // namespace qv
