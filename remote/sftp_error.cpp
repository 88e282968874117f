/*
 * Turns an SftpError into its one user-facing line. Status codes 2 and 3 always get fixed wording,
 * other statuses prefer the server's message, then a name by code. The other kinds get a fixed
 * label or a prefix before their description.
 */
#include "remote/sftp_error.hpp"

namespace qv {

std::string sftp_error_text(SftpError e) {
  switch (e.kind) {
    case SftpError::Kind::Status: {
      if (e.code == 2) return "No such file or folder";
      if (e.code == 3) return "Permission denied";
      if (!e.text.empty()) return std::move(e.text);
      static const char* const kNames[] = {"Ok",      "Eof",           "No such file or folder",
                                           "Permission denied", "Failure", "Bad message",
                                           "No connection", "Connection lost", "Operation unsupported"};
      // Codes 0 to 8 index the table, so code 4 with no message gives "Failure" and code 12 gives
      // "Unknown status 12".
      if (e.code < 9) return kNames[e.code];
      return "Unknown status " + std::to_string(e.code);
    }
    case SftpError::Kind::Transport: return "I/O: " + e.text;
    case SftpError::Kind::Timeout: return "Timeout";
    case SftpError::Kind::Limit: return "Limit exceeded: " + e.text;
    case SftpError::Kind::Unexpected: return "Unexpected packet";
    case SftpError::Kind::Other: break;
  }
  return std::move(e.text);
}

}  // namespace qv
