/*
 * Runs a producing task on the blocking pool and drains its queue on the calling thread. start
 * moves the sender into the task and closes it however the task ends, so the draining loop always
 * finishes; the caller then waits on the future. A thrown exception outranks a cancel or sink
 * error, which outranks the task's own status.
 */
#include "remote/transfer_bridge.hpp"

#include <future>

#include "app/errors.hpp"
#include "app/pool.hpp"

namespace qv {

namespace {

struct Outcome {
  std::optional<std::string> panic;
  Status result;
};

// Runs the task on the pool with the sending end moved into it, so the sender is
// dropped (closing the queue) however the task ends.
template <class T>
std::future<Outcome> start(std::function<Status(typename BoundedQueue<T>::Sender&)> task,
                           typename BoundedQueue<T>::Sender sender) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto fut = done->get_future();
  const std::uint64_t number = next_task_number();
  auto moved = std::make_shared<typename BoundedQueue<T>::Sender>(std::move(sender));
  spawn_blocking([done, number, moved, task = std::move(task)]() mutable {
    Outcome o;
    try {
      o.result = task(*moved);
    } catch (...) {
      // The exception becomes text tagged with the task number, and the close below still runs.
      o.panic = task_panic_text(number, std::current_exception());
    }
    moved->close();
    done->set_value(std::move(o));
  });
  return fut;
}

}  // namespace

Status receive_chunks(std::function<Status(ChunkSender&)> task, const std::function<int(const Bytes&)>& sink,
                      const OpFlagRef& cancel, const std::function<void(std::uint64_t)>& progress) {
  auto [sender, receiver] = BoundedQueue<Bytes>::make(2);
  auto fut = start<Bytes>(std::move(task), std::move(sender));
  std::optional<std::string> recorded;
  while (auto chunk = receiver.recv()) {
    // Cancel is checked before each chunk is written, so a chunk already received is dropped
    // unwritten.
    if (cancel->get()) {
      recorded = "Cancelled";
      break;
    }
    if (int e = sink(*chunk); e != 0) {
      // The sink's nonzero return is read as an OS error number; the flag is also set so others
      // sharing it see the stop.
      cancel->set(true);
      recorded = os_error_text(e);
      break;
    }
    progress(chunk->size());
    receiver.give_back(std::move(*chunk));
  }
  // After an early break the task may still be sending, and fut.get() below waits for the task to
  // end.
  receiver.close();
  Outcome o = fut.get();
  if (o.panic) return err(*o.panic);
  if (recorded) return err(*recorded);
  return o.result;
}

Status receive_counts(std::function<Status(CountSender&)> task, const std::function<void(std::uint64_t)>& progress) {
  // No cancel check and no sink here: every count received goes to progress.
  auto [sender, receiver] = BoundedQueue<std::uint64_t>::make(1);
  auto fut = start<std::uint64_t>(std::move(task), std::move(sender));
  while (auto n = receiver.recv()) progress(*n);
  receiver.close();
  Outcome o = fut.get();
  if (o.panic) return err(*o.panic);
  return o.result;
}

}  // namespace qv
