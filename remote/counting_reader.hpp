#pragma once
// A reader over an open local file for streamed uploads: every read first looks at the
// operation's cancel flag, and every read's byte count (0 at the end too) goes to a sink.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "app/app_state.hpp"
#include "app/fd.hpp"
#include "app/result.hpp"

namespace qv {

class CountingReader {
 public:
  CountingReader(UniqueFd fd, OpFlagRef cancel, std::function<void(std::uint64_t)> sink)
      : fd_(std::move(fd)), cancel_(std::move(cancel)), sink_(std::move(sink)) {}
  // Bytes read into buf, 0 at the end; "Cancelled" once the flag is set, else the
  // system's text of a failed read.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Back to the start, for a request that is sent again after a redirect.
  bool rewind();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  OpFlagRef cancel_;
  std::function<void(std::uint64_t)> sink_;
};

}  // namespace qv
