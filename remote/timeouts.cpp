/*
 * Holds the one process-wide RemoteTimeouts, made on first call.
 */
#include "remote/timeouts.hpp"

namespace qv {

RemoteTimeouts& remote_timeouts() {
  static RemoteTimeouts t;
  return t;
}

}  // namespace qv
