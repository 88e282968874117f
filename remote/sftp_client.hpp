#pragma once
// Our SFTP version 3 client over one libssh session channel. libssh's own sftp_* calls
// run one blocking request at a time on a session that is not thread-safe; here one I/O
// thread per session owns the libssh session, and any number of requests from any
// number of commands are outstanding at once, each matched to its reply by id and
// each with its own time-out.
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "remote/sftp_error.hpp"
#include "remote/sftp_wire.hpp"

namespace qv {

struct SftpLimits {
  // 0: the server announced no limit (or no limits at all).
  std::uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;
};

struct SftpReply {
  std::uint8_t type = 0;
  std::string body;  // the packet after its type and id
};

using SftpDone = std::monostate;

class SftpClient {
 public:
  struct Core;
  // One request in flight; wait() gives its reply (once).
  class Pending {
   public:
    explicit Pending(std::shared_ptr<void> w) : w_(std::move(w)) {}
    std::shared_ptr<void> w_;
  };

  // Takes over a connected, authenticated libssh session whose channel already asked
  // for the "sftp" subsystem (both are freed by the client from now on, on failure
  // too), sends INIT, reads VERSION and queries the limits when offered.
  static SftpResult<std::unique_ptr<SftpClient>> start(ssh_session session, ssh_channel channel);
  // Stops the I/O thread and drops the connection without a disconnect message.
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Sends one request (its body after the id) and waits for the reply with its id.
  SftpResult<SftpReply> request(std::uint8_t type, std::string_view body);
  // Pipelining: send now, wait later; replies may come in any order.
  Pending send(std::uint8_t type, std::string_view body);
  SftpResult<SftpReply> wait(Pending& p);

  // OPEN or OPENDIR within the server's handle limit: the handle, or the failure.
  SftpResult<std::string> open_handle(std::uint8_t type, std::string_view body);
  // CLOSE of a handle from open_handle; its slot is free again whatever the answer.
  SftpResult<SftpDone> close_handle(std::string_view handle);

  // CLOSE without waiting for the answer (the failure paths); its slot is free again.
  void release_handle(std::string_view handle);
  // CLOSE sent now, its answer waited for later (behind the last writes); the slot is
  // free again at once, as the server takes the CLOSE before any later OPEN.
  Pending send_close(std::string_view handle);

  // REALPATH of one path: the first name of the NAME reply.
  SftpResult<std::string> realpath(std::string_view path);

  const SftpLimits& limits() const { return limits_; }
  // The extensions the server offered with exactly the version text we know.
  bool has_extension(const std::string& name) const { return extensions_.count(name) > 0; }
  std::uint32_t server_version() const { return version_; }

  // Ends the SFTP session and queues an SSH disconnect; returns at once.
  void close();
  // False once the I/O thread has ended.
  bool alive() const;

  // A STATUS reply as a failure (code 0 included, for a reply that needed another kind).
  static SftpError status_error(const SftpReply& r);

 private:
  explicit SftpClient(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  SftpLimits limits_;
  std::map<std::string, std::string> extensions_;
  std::uint32_t version_ = 0;
};

}  // namespace qv
