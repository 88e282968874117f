// The transfer bridge with in-process stand-in tasks: what the queue holds, when a send
// fails, and which outcome becomes the command's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "remote/transfer_bridge.hpp"

namespace qv {
namespace {

Bytes chunk_of(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(TransferBridge, ChunksArriveInOrderAndAreDrainedAfterTheTaskEnds) {
  auto cancel = std::make_shared<OpFlag>();
  std::atomic<int> sent{0};
  Bytes got;
  std::vector<std::uint64_t> pieces;
  auto st = receive_chunks(
      [&](ChunkSender& out) -> Status {
        for (std::uint8_t i = 0; i < 5; ++i) {
          if (!out.send(chunk_of(10 + i, i))) return err("send failed");
          ++sent;
        }
        return {};
      },
      [&](const Bytes& b) {
        // The first piece waits, so the task fills the queue: never more than two wait.
        if (got.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          EXPECT_LE(sent.load(), 3);  // two queued and the one being written
        }
        got.insert(got.end(), b.begin(), b.end());
        return 0;
      },
      cancel, [&](std::uint64_t n) { pieces.push_back(n); });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(pieces, (std::vector<std::uint64_t>{10, 11, 12, 13, 14}));
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 4);
}

TEST(TransferBridge, WrittenChunksComeBackForReuse) {
  // Lengths that grow and shrink, so a reused buffer holds more or less than before and
  // stale bytes would show.
  const std::size_t lengths[] = {300, 10, 500, 1, 499, 300, 7, 256, 0, 64, 300, 2, 301, 300, 9, 100, 40, 350, 3, 17};
  auto cancel = std::make_shared<OpFlag>();
  Bytes expected, got;
  int fresh = 0;
  auto st = receive_chunks(
      [&](ChunkSender& out) -> Status {
        std::uint8_t v = 1;
        for (std::size_t n : lengths) {
          Bytes b = out.take_spare();
          if (b.capacity() == 0) ++fresh;
          b.resize(n);
          for (auto& x : b) x = v++;
          expected.insert(expected.end(), b.begin(), b.end());
          if (!out.send(std::move(b))) return err("send failed");
        }
        return {};
      },
      [&](const Bytes& b) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        got.insert(got.end(), b.begin(), b.end());
        return 0;
      },
      cancel, [](std::uint64_t) {});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(got, expected);
  // A slow writer leaves the task waiting on a full queue, so buffers do come back.
  EXPECT_LT(fresh, 10);
  // Once the receiver is gone nothing is handed back, and a sender then gets a new item.
  auto [tx, rx] = BoundedQueue<Bytes>::make(2);
  rx.close();
  rx.give_back(Bytes(8, 1));
  EXPECT_TRUE(tx.take_spare().empty());
}

TEST(TransferBridge, WhichOutcomeAnswers) {
  struct Case {
    const char* what;
    bool cancel_first;
    int write_errno;
    bool panic;
    std::string task_result;  // empty: success
    std::string answer;       // empty: success
  };
  const Case cases[] = {
      {"success", false, 0, false, "", ""},
      {"the task's own failure", false, 0, false, "No such file or folder", "No such file or folder"},
      {"a cancel seen here beats the task's result", true, 0, false, "Cancelled by the task", "Cancelled"},
      {"a local write failure beats the task's result", false, ENOSPC, false, "", "No space left on device (os error 28)"},
      {"a panic beats everything", false, ENOSPC, true, "", "panic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cancel = std::make_shared<OpFlag>();
    if (c.cancel_first) cancel->set(true);
    std::atomic<bool> send_failed{false};
    auto st = receive_chunks(
        [&](ChunkSender& out) -> Status {
          for (int i = 0; i < 50; ++i) {
            if (!out.send(chunk_of(4, 1))) {
              send_failed = true;
              break;
            }
          }
          if (c.panic) throw std::runtime_error("boom \"x\"");
          if (!c.task_result.empty()) return err(c.task_result);
          return {};
        },
        [&](const Bytes&) { return c.write_errno; }, cancel, [](std::uint64_t) {});
    if (c.answer.empty()) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else if (c.answer == "panic") {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().find(" panicked with message \"boom \\\"x\\\"\""), std::string::npos) << st.error();
      EXPECT_EQ(st.error().rfind("task ", 0), 0u);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.answer);
    }
    // The receiver stopped early: the task's later sends failed instead of blocking.
    if (c.write_errno || c.cancel_first) {
      EXPECT_TRUE(send_failed.load());
    }
    if (c.write_errno) {
      EXPECT_TRUE(cancel->get());  // the task is told to stop too
    }
  }
}

TEST(TransferBridge, CountsOfAnUpload) {
  std::vector<std::uint64_t> got;
  auto st = receive_counts(
      [](CountSender& out) -> Status {
        for (std::uint64_t n : {262144u, 262144u, 17u}) out.send(n);
        return err("Upload: the server answered 507");
      },
      [&](std::uint64_t n) { got.push_back(n); });
  EXPECT_EQ(got, (std::vector<std::uint64_t>{262144, 262144, 17}));
  EXPECT_EQ(st.error(), "Upload: the server answered 507");
  auto panicked = receive_counts([](CountSender&) -> Status { throw std::runtime_error("lost"); }, [](std::uint64_t) {});
  ASSERT_FALSE(panicked.ok());
  EXPECT_NE(panicked.error().find("panicked with message \"lost\""), std::string::npos);
}

}  // namespace
}  // namespace qv
