// The cost of one listing of a small folder inside the back end, as the branch view's walk
// asks for it: the folder read on its own, then fs_list and fs_stat through the router
// (argument reading, the worker pool, the answer) one at a time and 16 in flight, beside the
// same listings on plain threads (THREADS, default 3: what the system allows in parallel).
// Usage: [THREADS=N] walk_calls_bench TREE [ROUNDS]   (TREE: folders of small folders, two levels)
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/router/router.hpp"
#include "fs/listing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> subfolders(const std::string& at) {
  std::vector<std::string> out;
  DIR* d = opendir(at.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' && e->d_type == DT_DIR) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Calls `name` for every folder, `inflight` at a time; answers the microseconds a call.
double run(const std::shared_ptr<qv::AppState>& st, const char* name,
           const std::vector<std::vector<std::string>>& folders, unsigned inflight) {
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;
  std::size_t done = 0;
  auto t0 = Clock::now();
  for (const auto& f : folders) {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return running < inflight; });
      ++running;
    }
    qv::CommandCall c;
    c.name = name;
    c.args = qv::Json{{"drive", "C"}, {"path", f}};
    c.reply = [&](qv::Answer a) {
      if (a.kind == qv::Answer::Kind::Error) std::fprintf(stderr, "error\n");
      std::lock_guard l(mu);
      --running;
      ++done;
      cv.notify_all();
    };
    qv::invoke_handler(st, std::move(c));
  }
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done == folders.size(); });
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(folders.size());
}

int kThreads = 3;

}  // namespace

int main(int argc, char** argv) {
  if (const char* t = std::getenv("THREADS")) kThreads = std::atoi(t);
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_calls_bench TREE [ROUNDS]\n");
    return 2;
  }
  std::string tree = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::vector<std::string>> folders;
  std::vector<std::string> base;
  for (std::size_t i = 1, j = 0; i <= tree.size(); ++i)
    if (i == tree.size() || tree[i] == '/') {
      if (i > j + 1) base.push_back(tree.substr(j + 1, i - j - 1));
      j = i;
    }
  for (const auto& g : subfolders(tree))
    for (const auto& d : subfolders(tree + "/" + g)) {
      auto p = base;
      p.push_back(g);
      p.push_back(d);
      folders.push_back(p);
    }
  auto st = std::make_shared<qv::AppState>();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    std::size_t bytes = 0;
    for (const auto& f : folders) {
      std::string path;
      for (const auto& c : f) path += "/" + c;
      bytes += qv::list_folder_json(path)->size();
    }
    double bare = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(folders.size());
    auto t1 = Clock::now();
    {
      std::atomic<std::size_t> at{0};
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
          for (std::size_t i; (i = at.fetch_add(1)) < folders.size();) {
            std::string path;
            for (const auto& c : folders[i]) path += "/" + c;
            (void)qv::list_folder_json(path);
          }
        });
      for (auto& t : ts) t.join();
    }
    double three = std::chrono::duration<double, std::micro>(Clock::now() - t1).count() / static_cast<double>(folders.size());
    std::printf("%zu folders, %.0f bytes a listing: list_folder_json %.1f us, on %d threads %.1f us; fs_list 1 at a time %.1f us, 16 in flight %.1f us; fs_stat 1 at a time %.1f us, 16 in flight %.1f us\n",
                folders.size(), static_cast<double>(bytes) / static_cast<double>(folders.size()), bare, kThreads, three,
                run(st, "fs_list", folders, 1), run(st, "fs_list", folders, 16), run(st, "fs_stat", folders, 1),
                run(st, "fs_stat", folders, 16));
  }
}
