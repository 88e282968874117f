// Written out once per build into the user's runtime folder, where WebKit loads it from: every
// copy of the program then has its module, wherever it was started from.
#include "shell/bulk_road.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

asm(".section .rodata\n"
    ".balign 16\n"
    ".global qv_bulk_module_start\n"
    "qv_bulk_module_start:\n"
    ".incbin \"" QV_BULK_MODULE_PATH "\"\n"
    ".global qv_bulk_module_end\n"
    "qv_bulk_module_end:\n"
    ".previous\n");
extern "C" const char qv_bulk_module_start[];
extern "C" const char qv_bulk_module_end[];

namespace qv::shell {

std::string_view bulk_module_bytes() {
  return {qv_bulk_module_start, static_cast<std::size_t>(qv_bulk_module_end - qv_bulk_module_start)};
}

namespace {

bool same_bytes(const std::string& file, std::string_view want) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat sb {};
  bool same = ::fstat(fd, &sb) == 0 && static_cast<std::size_t>(sb.st_size) == want.size();
  std::string got(want.size(), '\0');
  std::size_t done = 0;
  while (same && done < got.size()) {
    ssize_t n = ::read(fd, got.data() + done, got.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same && done == want.size() && got == want;
}

}  // namespace

std::string bulk_module_folder(const std::string& base, const std::string& identifier) {
  const std::string_view bytes = bulk_module_bytes();
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  // Named by its contents, so that programs of other builds running at the same time each
  // keep their own.
  std::string folder = fmt::format("{}/{}-module-{:016x}", base, identifier, h);
  std::string file = folder + "/qvbulk.so";
  if (same_bytes(file, bytes)) return folder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || ::chmod(folder.c_str(), 0700) != 0) return {};
  // Whole or not at all: a temporary name, then a rename over whatever was there.
  std::string part = fmt::format("{}/.qvbulk-{}.so", folder, ::getpid());
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool whole = ::close(fd) == 0 && done == bytes.size();
  if (!whole || ::rename(part.c_str(), file.c_str()) != 0) {
    ::unlink(part.c_str());
    return {};
  }
  return folder;
}

}  // namespace qv::shell
