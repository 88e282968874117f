#pragma once
// Helpers of the archive command tests: locations on drive C and peers run through the
// shell (a missing peer: QV_NEED_PROGRAM of app/test_support.hpp).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/test_support.hpp"

namespace qv::test {

// Runs a shell line and expects it to succeed; its standard output.
inline std::string sh(const std::string& line) {
  int status = 0;
  std::string out = run_capture(line, &status);
  EXPECT_EQ(status, 0) << line;
  return out;
}

inline std::string build_folder() {
  const char* b = std::getenv("QV_BUILD_DIR");
  if (b && *b) return b;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("build/tests/x");
  exe = exe.substr(0, exe.rfind('/'));
  return exe.substr(0, exe.rfind('/'));
}

inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

inline void make_sized_file(const std::string& path, std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  write_file(path, s);
}

inline std::string text_of(const Answer& a) {
  if (a.kind != Answer::Kind::Bytes) return a.text;
  const auto b = a.byte_view();
  return std::string(b.begin(), b.end());
}

}  // namespace qv::test
