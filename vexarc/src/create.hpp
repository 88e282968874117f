#pragma once
// Creation internals shared with tests: source collection, block order, planning.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine.hpp"
#include "vexarc/archive.hpp"

namespace vexarc {

struct SourceEntry {
  std::string path, name;
  std::uint64_t mtime = 0, size = 0;
  std::uint32_t mode = 0;
  bool is_dir = false;
};

struct Collected {
  std::vector<SourceEntry> entries;
  std::uint32_t warnings = 0;
};

Collected collect_sources(const OpenOptions& o, const std::optional<std::string>& output_path,
                          const std::optional<std::string>& output_name);
void order_for_blocks(std::vector<std::uint64_t>& idx, const std::vector<SourceEntry>& entries);

struct PlannedBlock {
  std::vector<std::uint64_t> entries;
  BlockSettings settings;
};
using BlockPlan = std::vector<PlannedBlock>;

// `recompress`: ZIP, PDF and gzip files weigh six times their size (they will be stored inflated).
ArcResult<BlockPlan> plan_blocks(const std::vector<SourceEntry>& entries, unsigned threads, bool recompress = false);
std::vector<std::vector<std::uint64_t>> split_into_groups(const std::vector<std::uint64_t>& list,
                                                          const std::vector<std::uint64_t>& weights, std::uint64_t groups);
std::uint32_t binary_dictionary(std::uint64_t weight, std::uint64_t groups);
bool parallel_compression_allowed(unsigned threads);

// The memory all creation workers of the process may hold at once; a worker waits until
// its share is free, so many cores and large dictionaries never exhaust memory together.
class MemoryBudget {
 public:
  static MemoryBudget& process();
  explicit MemoryBudget(std::uint64_t total) : total_(total) {}
  // Blocks until `want` (at most the total) is free; returns what was taken. A thread that
  // already holds a share and asks for more is let through when every holder is waiting
  // the same way, since nobody would ever release.
  std::uint64_t acquire(std::uint64_t want);
  // Called on the thread that acquired.
  void release(std::uint64_t n);
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t& held_here();
  std::uint64_t total_, used_ = 0;
  std::uint64_t holders_ = 0, waiting_holders_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
};

std::uint64_t coder_memory(const BlockSettings& s);

}  // namespace vexarc
