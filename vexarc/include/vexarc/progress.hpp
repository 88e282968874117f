#pragma once
// The process-wide progress record of archive work, shared by whatever runs it and by
// the page's polling. Single atomics with relaxed ordering: they publish nothing else.
#include <atomic>
#include <cstdint>

namespace vexarc {

struct ArchiveProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_total{0};
  std::atomic<std::uint8_t> phase{0};
  std::atomic<bool> cancel{false};

  // Start of an archive command: cancel and the four counters cleared, phase kept.
  void reset() {
    cancel.store(false, std::memory_order_relaxed);
    done.store(0, std::memory_order_relaxed);
    total.store(0, std::memory_order_relaxed);
    files_done.store(0, std::memory_order_relaxed);
    files_total.store(0, std::memory_order_relaxed);
  }
  bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
};

// The one record of the process.
ArchiveProgress& archive_progress();

}  // namespace vexarc
