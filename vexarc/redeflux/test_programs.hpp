#pragma once
// The peers the archive library's tests compare against. Outside CI a missing peer lets
// its test skip; under CI=true it fails with the Debian package to install, so a machine
// without the peer can never pass by skipping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace redeflux::test {

// A path, or a name looked up in PATH's entries.
inline bool program_present(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    rest.erase(0, colon + 1);
  }
}

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

}  // namespace redeflux::test

#define VX_NEED(present, what, package)                                                               \
  if (!(present)) {                                                                                   \
    if (::redeflux::test::under_ci()) ADD_FAILURE() << (what) << " is missing: install the Debian package " << (package); \
    GTEST_SKIP() << (what) << " is missing";                                                          \
  }                                                                                                   \
  do {                                                                                                \
  } while (0)
#define VX_NEED_PROGRAM(program, package) VX_NEED(::redeflux::test::program_present(program), program, package)
