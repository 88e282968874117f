// Hostile archives through opening, listing and reading every entry into memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexarc/archive.hpp"

using namespace vexarc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The descriptor and the unset password are set up once per process and reused for every input.
  static int fd = [] {
    ::unsetenv("VEXARC_PASSWORD");  // encrypted inputs stop before the key derivation
    return ::memfd_create("vexarc-fuzz", 0);
  }();
  // Truncating first makes the file hold exactly this input, not the tail of a longer earlier one.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto r = open_archive(new_open_options(path));
  if (!r) return 0;
  for (int i = 0; i < 10000; i++) {
    auto item = read_entry_record(**r);
    if (!item) break;
    if (item->is_end) {
      (void)verify_archive_end(**r);
      break;
    }
    if (item->entry.is_folder()) continue;
    MemorySink sink;
    sink.limit = 1 << 20;
    // Odd record indices skip the payload and even ones decode it, so both paths see hostile
    // entries; folders use up an index too.
    if (i % 2) {
      if (!skip_entry_payload(**r, item->entry)) break;
    } else {
      // A decoded payload is followed by its stored CRC-32, which must be read before the next
      // record.
      if (!read_entry_to_memory(**r, item->entry, sink)) break;
      if (!read_stored_crc(**r)) break;
    }
  }
  (void)read_archive_header_info(path);
  return 0;
}
