#pragma once
// What remote_connect and remote_close need of the FTP and WebDAV backends: their shared
// connection records and the tasks that log in, find the home folder, say goodbye and
// probe the start folder. The protocol work itself is in ftp_*.cpp and webdav_*.cpp.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"
#include "remote/secret.hpp"
#include "remote/connection_record.hpp"

namespace qv {

class FtpControl;  // remote/ftp_client.hpp

// The FTP login's data, kept for reconnecting, and the control connection under `mu`.
struct FtpConn {
  Spec spec;
  Secret password;
  std::mutex mu;
  std::shared_ptr<FtpControl> control;  // replaced in place by a reconnection
  std::atomic<bool> use_mlsd{true};
};

class WebDavClient;

// Immutable after creation; every WebDAV request is built from it.
struct WebDavConn {
  std::string base;             // scheme://host[:port], no path, no trailing "/"
  std::optional<Secret> auth;   // the Authorization value, only with a user
  std::shared_ptr<WebDavClient> client;  // shared by every request of the session
};

WebDavConn webdav_conn_new(const Spec& spec, const Secret& password);

Result<std::unique_ptr<FtpConn>> ftp_connect_task(const Spec& spec, const std::optional<Secret>& password);
Result<std::string> ftp_home_task(const std::shared_ptr<FtpConn>& conn);
Status ftp_quit_task(const std::shared_ptr<FtpConn>& conn);
Status webdav_probe_task(const std::vector<std::string>& components, const std::shared_ptr<WebDavConn>& conn);

}  // namespace qv
