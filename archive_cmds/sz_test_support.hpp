#pragma once
// Shared pieces of the archive command tests: scripts standing in for 7-Zip, and PATH
// held for one test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/test_support.hpp"

namespace qv::sztest {

using test::shell_quote;

// Sets PATH (or unsets it) for the life of the guard.
class PathGuard {
 public:
  explicit PathGuard(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    if (value) ::setenv("PATH", value->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ~PathGuard() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Writes an executable shell script.
inline std::string write_script(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace qv::sztest
