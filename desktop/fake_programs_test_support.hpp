#pragma once
// Fake desktop programs for the tests: scripts first (or alone) on PATH under the names of
// launchers, terminals and editors, each recording its argv, working folder, process group
// and session, then exiting with a chosen status or staying alive for a while.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/test_support.hpp"

namespace qv::test {

struct FakeCall {
  std::string name;
  std::string cwd;
  long pid = 0, pgid = 0, sid = 0;
  std::vector<std::string> args;
};

class FakePrograms {
 public:
  // `only`: PATH holds the fake folder alone, so no real program can ever start.
  explicit FakePrograms(const TempHome& home, bool only = true) : dir_(home.sub("fake")) {
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/calls");
    const char* old = std::getenv("PATH");
    saved_path_ = old ? std::optional<std::string>(old) : std::nullopt;
    std::string path = dir_ + "/bin";
    if (!only) path += ":/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
  }
  ~FakePrograms() {
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
    else unsetenv("PATH");
  }
  // `status`: the exit status, or "stay" to keep running for two seconds.
  void add(const std::string& name, const std::string& status = "0") {
    std::string p = dir_ + "/bin/" + name;
    std::ofstream f(p);
    // Only shell builtins besides /bin/sleep: PATH may hold nothing but this folder.
    f << "#!/bin/sh\n"
         "d='" << dir_ << "'\n"
         "f=\"$d/calls/$$\"\n"
         "read -r st < /proc/$$/stat\n"
         "{ printf '%s\\n' '" << name << "'; pwd; printf '%s\\n' \"$st\"; for a; do printf '%s\\0' \"$a\"; done; } > \"$f\"\n"
         "echo $$ >> \"$d/order\"\n";
    if (status == "stay") f << "/bin/sleep 2\nexit 0\n";
    else f << "exit " << status << "\n";
    f.close();
    ::chmod(p.c_str(), 0755);
  }
  // The calls so far, in the order they were made.
  std::vector<FakeCall> calls() const {
    std::vector<FakeCall> out;
    std::ifstream order(dir_ + "/order");
    std::string pid;
    while (std::getline(order, pid)) {
      std::ifstream f(dir_ + "/calls/" + pid, std::ios::binary);
      FakeCall c;
      std::string st;
      std::getline(f, c.name);
      std::getline(f, c.cwd);
      std::getline(f, st);
      // pid (comm) state ppid pgrp session ...
      auto close = st.rfind(')');
      std::istringstream rest(st.substr(close + 2));
      std::string state;
      long ppid;
      rest >> state >> ppid >> c.pgid >> c.sid;
      c.pid = std::stol(st.substr(0, st.find(' ')));
      std::string arg;
      while (std::getline(f, arg, '\0')) c.args.push_back(arg);
      out.push_back(std::move(c));
    }
    return out;
  }
  // Waits (up to five seconds) until at least n calls are recorded.
  std::vector<FakeCall> wait_calls(size_t n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto c = calls();
      if (c.size() >= n || std::chrono::steady_clock::now() > until) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string bin() const { return dir_ + "/bin"; }

 private:
  std::string dir_;
  std::optional<std::string> saved_path_;
};

}  // namespace qv::test
