/*
 * Implements CountingReader. A read checks the cancel flag first, retries interrupted reads and
 * reports each count to the sink. Rewinding seeks back to offset 0.
 */
#include "remote/counting_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "app/errors.hpp"

namespace qv {

Result<std::size_t> CountingReader::read(char* buf, std::size_t n) {
  if (cancel_ && cancel_->get()) return err("Cancelled");
  ssize_t got;
  do {
    got = ::read(fd_.get(), buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return err(os_error_text(errno));
  if (sink_) sink_(static_cast<std::uint64_t>(got));
  return static_cast<std::size_t>(got);
}

bool CountingReader::rewind() { return ::lseek(fd_.get(), 0, SEEK_SET) == 0; }

}  // namespace qv
