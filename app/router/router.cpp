/*
 * Dispatches command calls by name through a table built at compile time from the command list.
 * find_command looks names up in per-length buckets. invoke_handler runs synchronous handlers
 * inline and hands the rest to the worker pool, and each handler answers through the call's reply.
 */
#include "app/router/router.hpp"

#include <array>
#include <fmt/format.h>

#include "app/router/handlers.hpp"
#include "app/pool.hpp"

namespace qv {

namespace {

constexpr CommandEntry kTable[] = {
#define QV_CMD(n, s) {#n, s, &cmd_##n},
#include "app/router/command_list.inc"
#undef QV_CMD
};

constexpr size_t kMinLen = 5, kMaxLen = 22;

// Names grouped by length, so a lookup compares only names of the same length.
struct ByLength {
  // Each length holds up to 24 names; more would index past a bucket and stop the constant
  // evaluation.
  std::array<std::array<const CommandEntry*, 24>, kMaxLen + 1> groups{};
  std::array<size_t, kMaxLen + 1> counts{};
  constexpr ByLength() {
    for (const auto& e : kTable) groups[e.name.size()][counts[e.name.size()]++] = &e;
  }
};
constexpr ByLength kByLength{};

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  // This check also keeps the index inside groups; "fs_d" (4 letters) and any 23-letter name are
  // rejected here.
  if (name.size() < kMinLen || name.size() > kMaxLen) return nullptr;
  const auto& g = kByLength.groups[name.size()];
  for (size_t i = 0; i < kByLength.counts[name.size()]; ++i)
    if (g[i]->name == name) return g[i];
  return nullptr;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(const std::shared_ptr<AppState>& st, CommandCall call) {
  const CommandEntry* e = find_command(call.name);
  if (!e) return false;
  if (e->sync) {
    Answer a = e->handler(*st, call);
    call.reply(std::move(a));
    return true;
  }
  // Advances the process-wide task counter for this call, as run_blocking_task does.
  next_task_number();
  // The call moves into the job and st is copied, which keeps the state alive until the reply.
  spawn_blocking([st, e, call = std::move(call)]() mutable {
    Answer a = e->handler(*st, call);
    call.reply(std::move(a));
  });
  return true;
}

Answer not_built(const CommandCall& call, const char* subsystem) {
  return Answer::error(fmt::format("The command {} is not available in this build yet ({}).", call.name, subsystem));
}

}  // namespace qv
