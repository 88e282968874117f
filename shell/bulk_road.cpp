// The web process module of the bulk road (shell/bulk_module.cpp), carried inside the
// executable and written out once per build into the user's runtime folder, where WebKit
// loads it from: every copy of the program then has it, wherever it was started from.
#include "shell/shell_parts.hpp"

#include <cinttypes>

// The module's bytes, as the build made them.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global qv_bulk_module_start\n"
    "qv_bulk_module_start:\n"
    ".incbin \"" QV_BULK_MODULE_PATH "\"\n"
    ".global qv_bulk_module_end\n"
    "qv_bulk_module_end:\n"
    ".previous\n");
extern "C" const unsigned char qv_bulk_module_start[];
extern "C" const unsigned char qv_bulk_module_end[];

namespace qv::shell::detail {

std::string bulk_module_folder(const std::string& identifier) {
  const unsigned char* p = qv_bulk_module_start;
  const std::size_t size = static_cast<std::size_t>(qv_bulk_module_end - qv_bulk_module_start);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  // Named by its contents: a folder once written is never changed, so programs of other
  // builds running at the same time each keep their own.
  std::string folder = fmt::format("{}/{}-module-{:016x}", g_get_user_runtime_dir(), identifier, h);
  std::string file = folder + "/qvbulk.so";
  struct stat sb {};
  if (::stat(file.c_str(), &sb) == 0 && static_cast<std::size_t>(sb.st_size) == size) return folder;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
  std::string part = fmt::format("{}/.qvbulk-{}.so", folder, ::getpid());
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool whole = ::close(fd) == 0 && done == size;
  if (!whole || ::rename(part.c_str(), file.c_str()) != 0) {
    ::unlink(part.c_str());
    return {};
  }
  return folder;
}

}  // namespace qv::shell::detail
