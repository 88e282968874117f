#pragma once
// Open remote sessions: connecting, the registry of AppState, and closing.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "remote/backends.hpp"
#include "remote/secret.hpp"
#include "remote/connection_record.hpp"
#include "remote/ssh_connect.hpp"

namespace qv {

class RemoteSession {
 public:
  using Conn = std::variant<SftpConn, std::shared_ptr<FtpConn>, std::shared_ptr<WebDavConn>>;
  explicit RemoteSession(Conn c) : conn(std::move(c)) {}
  Conn conn;
  SftpClient* sftp() {
    auto* s = std::get_if<SftpConn>(&conn);
    return s ? s->sftp.get() : nullptr;
  }
};

// A counted reference to the session, or "The connection was closed: connect again.".
Result<std::shared_ptr<RemoteSession>> get_session(AppState& st, std::uint32_t id);

struct ConnectRequest {
  Spec spec;
  std::optional<Secret> password;  // present: typed by the user
  bool save = false;
  std::optional<std::string> trust;
};

// {"id", "home", "warning"} as the page reads it.
Result<OJson> remote_connect(AppState& st, ConnectRequest req);
void remote_close(AppState& st, std::uint32_t id);

}  // namespace qv
