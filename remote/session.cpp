/*
 * Opens remote sessions and keeps them in AppState's registry, keyed by a numeric id.
 * remote_connect uses the typed password or else a saved one, checks host and user, and opens
 * SFTP, FTP/FTPS or WebDAV according to the protocol, resolving the start folder. It then saves or
 * forgets a typed password and files the session under a new id. get_session and remote_close look
 * up or remove entries under sessions_mu, and every blocking step runs through run_blocking_task.
 */
#include "remote/session.hpp"

#include "app/pool.hpp"
#include "app/text_case.hpp"
#include "remote/password_store.hpp"

namespace qv {

// The caller gets its own counted reference, so a session that remote_close removes meanwhile
// stays alive until that reference goes.
Result<std::shared_ptr<RemoteSession>> get_session(AppState& st, std::uint32_t id) {
  std::lock_guard lock(st.sessions_mu);
  auto it = st.sessions.find(id);
  if (it == st.sessions.end()) return err("The connection was closed: connect again.");
  return it->second;
}

namespace {

// A path of only white space counts as none, so the server's home folder is used instead.
bool has_start_folder(const Spec& s) { return !trim_white_space(s.path).empty(); }

struct Opened {
  std::shared_ptr<RemoteSession> session;
  std::string start;
};

Result<Opened> open_sftp(const Spec& spec, const std::optional<Secret>& password,
                         const std::optional<std::string>& trust) {
  QV_TRY(conn, connect_sftp(spec, password, trust));
  std::string start = spec.path;
  if (!has_start_folder(spec)) {
    auto home = conn.sftp->realpath(".");
    // Failing here drops the new connection with `conn`.
    if (!home.ok()) return err(sftp_error_text(std::move(home.error())));
    start = std::move(home.value());
  }
  return Opened{std::make_shared<RemoteSession>(std::move(conn)), std::move(start)};
}

Result<Opened> open_ftp(const Spec& spec, const std::optional<Secret>& password) {
  // The spec and the password are copied into the task. The connection becomes shared so that the
  // home task and the session hold the same one.
  QV_TRY(made, run_blocking_task([spec, password] { return ftp_connect_task(spec, password); }));
  std::shared_ptr<FtpConn> conn(std::move(made));
  std::string start = spec.path;
  if (!has_start_folder(spec)) {
    QV_TRY(home, run_blocking_task([conn] { return ftp_home_task(conn); }));
    start = std::move(home);
  }
  return Opened{std::make_shared<RemoteSession>(conn), std::move(start)};
}

Result<Opened> open_webdav(const Spec& spec, const std::optional<Secret>& password) {
  auto conn = std::make_shared<WebDavConn>(webdav_conn_new(spec, password ? *password : Secret()));
  // Unlike SFTP and FTP, WebDAV asks the server for no home folder: the trimmed path or "/" is
  // used, and the probe must succeed before a session exists.
  std::string start = has_start_folder(spec) ? std::string(trim_white_space(spec.path)) : "/";
  auto components = split_server_path(start);
  if (auto probed = run_blocking_task([components, conn] { return webdav_probe_task(components, conn); }); !probed)
    return err(probed.error());
  return Opened{std::make_shared<RemoteSession>(conn), std::move(start)};
}

}  // namespace

Result<OJson> remote_connect(AppState& st, ConnectRequest req) {
  const Spec& spec = req.spec;
  const std::string account = account_text(spec);
  // Before check_host and check_user run, the saved password is read only when none was typed.
  std::optional<Secret> password = req.password;
  if (!req.password) {
    // A store that cannot be read counts as nothing stored.
    auto stored = run_blocking_task([account] { return read_saved_password(account); });
    if (stored.ok()) password = std::move(stored.value());
  }
  if (auto h = check_host(spec); !h) return err(h.error());
  if (auto u = check_user(spec); !u) return err(u.error());

  Result<Opened> opened = err("");
  switch (spec.proto) {
    case Proto::Sftp: opened = open_sftp(spec, password, req.trust); break;
    case Proto::Ftp:
    case Proto::Ftps: opened = open_ftp(spec, password); break;
    case Proto::Dav:
    case Proto::Davs: opened = open_webdav(spec, password); break;
  }
  if (!opened.ok()) return err(opened.error());
  OJson home = OJson::array();
  // The start path's components become the page's home array; "/" gives [], as the connect replies
  // in the tests show.
  for (auto& c : split_server_path(opened->start)) home.push_back(std::move(c));

  OJson warning = nullptr;
  // Only a typed password is saved or forgotten, and only after the connection has opened. A
  // stored password that was used is not written again, and a failing store only adds a warning
  // while the session stays open.
  if (req.password) {
    const bool save = req.save;
    Secret typed = *req.password;
    auto stored = run_blocking_task([account, typed, save] { return save_or_forget_password(account, typed, save); });
    if (!stored.ok()) warning = stored.error();
  }

  // fetch_add returns the old value, so a counter at 0 gives id 1.
  const std::uint32_t id = st.next_session_id.fetch_add(1) + 1;
  std::shared_ptr<RemoteSession> replaced;
  {
    std::lock_guard lock(st.sessions_mu);
    auto& slot = st.sessions[id];
    replaced = std::move(slot);  // only after the counter wrapped; released outside the lock
    slot = std::move(opened->session);
  }
  OJson out = OJson::object();
  out["id"] = id;
  out["home"] = std::move(home);
  out["warning"] = std::move(warning);
  return out;
}

// An unknown id is ignored. The session leaves the registry under the lock, and the connection is
// ended outside it: FTP sends its quit through a blocking task, SFTP asks its I/O thread to
// disconnect, and WebDAV is only released.
void remote_close(AppState& st, std::uint32_t id) {
  std::shared_ptr<RemoteSession> s;
  {
    std::lock_guard lock(st.sessions_mu);
    auto it = st.sessions.find(id);
    if (it == st.sessions.end()) return;
    s = std::move(it->second);
    st.sessions.erase(it);
  }
  if (auto* ftp = std::get_if<std::shared_ptr<FtpConn>>(&s->conn)) {
    auto conn = *ftp;
    (void)run_blocking_task([conn] { return ftp_quit_task(conn); });
  } else if (auto* client = s->sftp()) {
    client->close();
  }
}

}  // namespace qv
