#pragma once
// The worker pool that runs every asynchronous command: threads start on demand up to
// 512, idle ones are reused, the rest of the work waits in order.
#include <cstdint>
#include <functional>

namespace qv {

// Queues a job; it runs on a pool thread. The pool is created on first use.
void spawn_blocking(std::function<void()> job);
// The next task number of the process-wide counter (starting at 1).
std::uint64_t next_task_number();

}  // namespace qv
