#pragma once
// Helpers shared by the local file access and split tests: locations under drive C,
// the Debian Python as an oracle, and qvcall run as another user or in a private mount.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/test_support.hpp"

namespace qv::test {

// Runs a Python script (Debian's interpreter, which has the Debian modules) with args.
inline std::string python(const std::string& script, const std::string& args = "", int* status = nullptr) {
  return run_capture("/usr/bin/python3 -c " + shell_quote(script) + " " + args, status);
}

inline std::string build_dir() {
  const char* b = std::getenv("QV_BUILD_DIR");
  if (b && *b) return b;
  // Test binaries live in <build>/tests.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("build/tests/x");
  exe = exe.substr(0, exe.rfind('/'));
  return exe.substr(0, exe.rfind('/'));
}
inline std::string qvcall() { return build_dir() + "/qvcall"; }

// A qvcall command line for one command with JSON arguments.
inline std::string qvcall_line(const std::string& name, const Json& args) {
  return qvcall() + " " + name + " " + shell_quote(args.dump());
}

// Runs a shell line as the unprivileged user nobody.
inline std::string as_nobody(const std::string& line, int* status = nullptr) {
  return run_capture("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + shell_quote(line) + " 2>&1",
                     status);
}

// Lets nobody pass through every folder from the temporary root down.
inline void open_for_all(const std::string& dir) { ::chmod(dir.c_str(), 0755); }

inline void make_sized(const std::string& path, std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  write_file(path, s);
}

}  // namespace qv::test
