#pragma once
// An operation id held by one command: its cancel and pause flags are registered when
// the command starts, so a cancel that arrives first is honoured, and the id is forgotten
// when the command ends, however it ends.
#include <cstdint>

#include "app/app_state.hpp"

namespace qv {

class OpScope {
 public:
  OpScope(AppState& st, std::uint32_t op) : st_(st), op_(op), cancel_(op_cancel_flag(st, op)) {}
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;
  ~OpScope() { op_forget(st_, op_); }
  const OpFlag& cancel() const { return *cancel_; }
  const OpFlagRef& cancel_ref() const { return cancel_; }
  OpFlagRef pause_ref() const { return op_pause_flag(st_, op_); }

 private:
  AppState& st_;
  std::uint32_t op_;
  OpFlagRef cancel_;
};

}  // namespace qv
