/*
 * Keeps per-operation cancel and pause flags in two maps, each under its own mutex. Lookups create
 * a flag on first use. Forgetting an operation erases both entries, while holders of a shared flag
 * keep it.
 */
#include "app/app_state.hpp"

namespace qv {

namespace {
OpFlagRef get_or_create(std::mutex& mu, std::unordered_map<std::uint32_t, OpFlagRef>& map, std::uint32_t op) {
  std::lock_guard lock(mu);
  // operator[] inserts an empty slot for a new op, which is filled here.
  auto& slot = map[op];
  if (!slot) slot = std::make_shared<OpFlag>();
  return slot;
}
}  // namespace

OpFlagRef op_cancel_flag(AppState& st, std::uint32_t op) { return get_or_create(st.cancel_mu, st.cancel_flags, op); }

OpFlagRef op_pause_flag(AppState& st, std::uint32_t op) { return get_or_create(st.pause_mu, st.pause_flags, op); }

void op_forget(AppState& st, std::uint32_t op) {
  {
    std::lock_guard lock(st.cancel_mu);
    st.cancel_flags.erase(op);
  }
  // The two locks are taken one after the other, never together.
  std::lock_guard lock(st.pause_mu);
  st.pause_flags.erase(op);
}

}  // namespace qv
