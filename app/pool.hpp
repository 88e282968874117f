#pragma once
// The worker pool that runs every asynchronous command: threads start on demand up to
// 512, idle ones are reused, the rest of the work waits in order.
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

#include "app/result.hpp"

namespace qv {

// Queues a job; it runs on a pool thread. The pool is created on first use.
void spawn_blocking(std::function<void()> job);
// The next task number of the process-wide counter (starting at 1).
std::uint64_t next_task_number();

// "task N panicked with message \"...\"" for an exception that escaped task N.
std::string task_panic_text(std::uint64_t task, std::exception_ptr e);

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
template <>
struct AsResult<void> {
  using type = Status;
};
}  // namespace detail

// Runs `job` on the pool and waits for it. A job answering a Result is answered as it
// is; an exception that escapes the job becomes the task's panic text, so a fault in
// one job fails its command instead of the process.
template <class F>
auto run_blocking_task(F job) -> typename detail::AsResult<std::invoke_result_t<F>>::type {
  using R = std::invoke_result_t<F>;
  using Out = typename detail::AsResult<R>::type;
  const std::uint64_t task = next_task_number();
  auto promise = std::make_shared<std::promise<Out>>();
  auto done = promise->get_future();
  spawn_blocking([promise, task, job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        promise->set_value(Out{});
      } else {
        promise->set_value(Out(job()));
      }
    } catch (...) {
      promise->set_value(Out(Err{task_panic_text(task, std::current_exception())}));
    }
  });
  return done.get();
}

}  // namespace qv
