/*
 * Maps a ByteFile's descriptor read-only on its first view, once across threads, and unmaps it on
 * destruction; a zero-size file is never mapped.
 */
#include <sys/mman.h>

#include <new>

#include "app/command.hpp"

namespace qv {

ByteFile::~ByteFile() {
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), size_);
}

std::span<const std::uint8_t> ByteFile::view() const {
  if (size_ == 0) return {};
  std::call_once(mapped_, [this] {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<const std::uint8_t*>(p);
  });
  return {map_, size_};
}

}  // namespace qv
