/*
 * Runs jobs on a lazily created pool of detached threads that share one mutex-guarded queue. push
 * queues a job and then either wakes an idle worker or starts a new one, up to kMaxThreads. Each
 * worker in loop takes jobs in order and runs them without the lock. A worker exits after ten idle
 * seconds. Task numbers come from a relaxed atomic counter, and task_panic_text turns an escaped
 * exception into a quoted message.
 */
#include "app/pool.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {

namespace {

constexpr unsigned kMaxThreads = 512;

class Pool {
 public:
  void push(std::function<void()> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    // The new thread is counted before it starts, so pushes that race with its startup see it and
    // do not go past the cap.
    if (threads_ < kMaxThreads) {
      ++threads_;
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        // If the spawn fails while other workers exist, the job stays queued for them; with no
        // workers it could never run, so the process stops.
        --threads_;
        if (threads_ == 0) {
          std::fprintf(stderr, "OS can't spawn worker thread: %s\n", e.what());
          std::abort();
        }
      }
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        // Idle threads linger a while so bursts of calls reuse them.
        bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); });
        --idle_;
        // A timeout with the queue still empty retires the thread; the lock is released when the
        // unique_lock goes out of scope.
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // The job runs unlocked, so pushes and other workers can proceed meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: work in flight is abandoned at exit
  return *p;
}

std::atomic<std::uint64_t> g_task{0};

}  // namespace

void spawn_blocking(std::function<void()> job) { pool().push(std::move(job)); }

std::string task_panic_text(std::uint64_t task, std::exception_ptr e) {
  // Non-standard exceptions, such as a thrown int, keep this text.
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  // Each quote and backslash gets a backslash before it: bad "thing" becomes bad \"thing\".
  std::string quoted;
  for (char c : what) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "task " + std::to_string(task) + " panicked with message \"" + quoted + "\"";
}

// fetch_add answers the old value, so the first number is 1; relaxed order is enough because only
// distinct values matter.
std::uint64_t next_task_number() { return g_task.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace qv
