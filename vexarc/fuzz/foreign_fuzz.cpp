// Hostile ZIP, TAR, TAR.GZ and GZIP files through detection, listing and entry reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "vexarc/foreign.hpp"

using namespace vexarc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int fd = ::memfd_create("vexarc-foreign-fuzz", 0);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  // The descriptor's path has no extension: detection goes by content alone.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)detect_unsupported_kind(path);
  auto idx = foreign_archive_run(path);
  if (idx) {
    int n = 0;
    for (auto& e : idx->entries) {
      if (++n > 20) break;
      (void)read_foreign_entry(path, e.name, 1 << 16);
    }
  }
  (void)zip_read_index(path);
  return 0;
}
