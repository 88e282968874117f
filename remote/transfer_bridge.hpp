#pragma once
// The bridge between a blocking transfer task and the command that consumes its data:
// one bounded queue (a blocking send, closed when the sender goes and drained first; a
// send fails once the receiver is gone) and the rule that picks the command's answer.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

template <class T>
class BoundedQueue {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::vector<T> spare;
    std::size_t capacity;
    bool sender_gone = false, receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() { close(); }
    // Waits while the queue is full; false once the receiver is gone.
    bool send(T item) {
      std::unique_lock l(s_->mu);
      s_->cv.wait(l, [&] { return s_->receiver_gone || s_->items.size() < s_->capacity; });
      if (s_->receiver_gone) return false;
      s_->items.push_back(std::move(item));
      s_->cv.notify_all();
      return true;
    }
    // An item the receiver is done with, or a new one: a large buffer reused this way
    // costs no allocation and no clearing per item.
    T take_spare() {
      std::lock_guard l(s_->mu);
      if (s_->spare.empty()) return T{};
      T item = std::move(s_->spare.back());
      s_->spare.pop_back();
      return item;
    }
    void close() {
      if (!s_) return;
      std::lock_guard l(s_->mu);
      s_->sender_gone = true;
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() { close(); }
    // The next item, or none once the sender is gone and everything queued was taken.
    std::optional<T> recv() {
      std::unique_lock l(s_->mu);
      s_->cv.wait(l, [&] { return s_->sender_gone || !s_->items.empty(); });
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      s_->cv.notify_all();
      return item;
    }
    // Hands a consumed item back for take_spare; never more than fill the queue once.
    void give_back(T item) {
      std::lock_guard l(s_->mu);
      if (!s_->sender_gone && !s_->receiver_gone && s_->spare.size() <= s_->capacity)
        s_->spare.push_back(std::move(item));
    }
    // Wakes a sender waiting on a full queue; its send then fails.
    void close() {
      if (!s_) return;
      std::lock_guard l(s_->mu);
      s_->receiver_gone = true;
      s_->items.clear();
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

using ChunkSender = BoundedQueue<Bytes>::Sender;
using CountSender = BoundedQueue<std::uint64_t>::Sender;

// A download or read: the task sends chunks (capacity 2) and answers its result; the
// written chunks come back to it through take_spare. Each chunk goes to `sink` (an errno on failure) with its length to `progress`; a set
// `cancel` or a failed write stops receiving (a write failure also sets the flag, so
// the task stops). The answer: the task's panic text, else the error recorded here,
// else the task's own result.
Status receive_chunks(std::function<Status(ChunkSender&)> task, const std::function<int(const Bytes&)>& sink,
                      const OpFlagRef& cancel, const std::function<void(std::uint64_t)>& progress);
// An upload: the task sends byte counts (capacity 1), each passed to `progress`; the
// answer is the task's panic text, else its result.
Status receive_counts(std::function<Status(CountSender&)> task, const std::function<void(std::uint64_t)>& progress);

}  // namespace qv
