#pragma once
// The waits of the SSH and SFTP clients, one process-wide record so tests can shorten
// them; the program never changes them.
#include <atomic>
#include <chrono>

namespace qv {

struct RemoteTimeouts {
  std::atomic<long> connect_ms{20'000};     // resolve, TCP and the first key exchange
  std::atomic<long> sftp_start_ms{10'000};  // INIT/VERSION and the limits query
  std::atomic<long> request_ms{60'000};     // every SFTP request after the start
  std::atomic<long> keepalive_ms{30'000};   // silence before a keep-alive goes out
  std::atomic<int> keepalive_max{4};        // unanswered keep-alives before closing
};

RemoteTimeouts& remote_timeouts();

inline std::chrono::milliseconds ms_of(const std::atomic<long>& v) {
  return std::chrono::milliseconds(v.load(std::memory_order_relaxed));
}

}  // namespace qv
