/*
 * Runs the FTP remote tasks over one shared FtpConn. Small helpers each send a control command and
 * name the reply codes that count as success; most tasks run them through with_ftp_retry. Uploads
 * and downloads hold conn->mu for their whole run and hand the cancel flag to the control
 * connection, which CancelReset clears again. They open the data stream with begin_with_reconnect
 * and end in one of three ways: finish_transfer, drop_transfer, or abort_transfer followed by
 * ftp_reconnect_command. Removal lists each folder and deletes its children depth first before the
 * folder itself.
 */
#include "remote/ftp_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "app/errors.hpp"
#include "app/fd.hpp"
#include "app/utf8.hpp"
#include "remote/ftp_client.hpp"
#include "remote/ftp_listing.hpp"

namespace qv {

namespace {

// The path is the text between the first and last double quote of the 257 reply, e.g. `257 "/pub"
// is current` gives "/pub". With fewer than two quotes the reply itself becomes a Reply failure.
FtpResult<std::string> ftp_print_dir(FtpControl& c) {
  auto r = c.exchange("PWD", {257});
  if (!r.ok()) return r.failure();
  const std::string text = lossy_utf8(r.value().text);
  const auto first = text.find('"');
  const auto last = text.rfind('"');
  // The failure carries the raw reply text, not the lossy UTF-8 copy.
  if (first == std::string::npos || last == first)
    return FtpFailure{FtpFailure::Kind::Reply, std::move(r.value().text), r.value().code};
  return text.substr(first + 1, last - first - 1);
}

FtpStatus ftp_make_dir(FtpControl& c, const std::string& path) {
  auto r = c.exchange("MKD " + path, {257, 200});
  if (!r.ok()) return r.failure();
  return FtpUnit{};
}

FtpStatus ftp_rename_entry(FtpControl& c, const std::string& from, const std::string& to) {
  // RNTO is sent only after RNFR has been answered with 350; a refused RNFR ends the rename there.
  auto a = c.exchange("RNFR " + from, {350});
  if (!a.ok()) return a.failure();
  auto b = c.exchange("RNTO " + to, {250, 200});
  if (!b.ok()) return b.failure();
  return FtpUnit{};
}

FtpStatus ftp_remove_dir(FtpControl& c, const std::string& path) {
  auto r = c.exchange("RMD " + path, {250, 200});
  if (!r.ok()) return r.failure();
  return FtpUnit{};
}

FtpStatus ftp_delete_file(FtpControl& c, const std::string& path) {
  auto r = c.exchange("DELE " + path, {250, 200});
  if (!r.ok()) return r.failure();
  return FtpUnit{};
}

// Sends any command whose success reply is 213; the upload uses it for MFMT.
FtpResult<FtpReply> ftp_locked_command(FtpControl& c, const std::string& text) { return c.exchange(text, {213}); }

// Only the error text of a failure is kept; a success becomes an empty Status.
Status to_status(Result<FtpUnit> r) {
  if (!r.ok()) return err(r.error());
  return {};
}

// The entry came from its folder's listing, so only folders are listed again.
Status remove_entry(const std::shared_ptr<FtpConn>& conn, const std::string& path, const FsEntry& e, int depth) {
  // A link to a folder is deleted like a file and never walked, so a link out of the tree leaves
  // its target alone.
  if (e.is_dir && !e.link) {
    // Depth starts at 0 for the task's own path, so folders at depths 0 through 255 are walked and
    // the next level is refused.
    if (depth >= kFtpRemoveDepth)
      return err(fmt::format("The folder tree is too deep to remove (more than {} levels)", kFtpRemoveDepth));
    // The children are listed before any of them is removed, and each child path is the folder
    // path plus "/" plus the listed name.
    QV_TRY(children, parse_ftp_listing(conn, path));
    for (const auto& child : children) QV_CHECK(remove_entry(conn, path + "/" + child.name, child, depth + 1));
    // The folder is removed last, once the loop over its children has run.
    return to_status(with_ftp_retry<FtpUnit>(*conn, [&](FtpControl& c) { return ftp_remove_dir(c, path); }));
  }
  return to_status(with_ftp_retry<FtpUnit>(*conn, [&](FtpControl& c) { return ftp_delete_file(c, path); }));
}

// A data connection failure in the words of the failure itself.
std::string data_failure_text(const FtpFailure& f) {
  // Connection failures already carry their own words; other kinds go through ftp_error_text.
  return f.kind == FtpFailure::Kind::Connection ? f.text : ftp_error_text(f);
}

// STOR or RETR; a control connection broken by then is replaced once by a new login.
Result<FtpData> begin_with_reconnect(FtpConn& conn, const std::string& command, const OpFlag* cancel) {
  // With no control connection, or one that fails with a Connection failure, the code falls
  // through to a new login. Any other failure, such as a refusing reply, is returned without a
  // second try.
  if (conn.control) {
    conn.control->set_cancel(cancel);
    auto r = conn.control->begin_transfer(command);
    if (r.ok()) return std::move(r).value();
    if (r.failure().kind != FtpFailure::Kind::Connection) return err(ftp_error_text(r.failure()));
  }
  auto fresh = ftp_connect_login(conn.spec, conn.password);
  if (!fresh.ok()) return err(fresh.error());
  // The new control connection replaces the old one in conn, so later tasks use it too, and it
  // needs the cancel flag set again.
  conn.control = std::shared_ptr<FtpControl>(std::move(fresh.value()));
  conn.control->set_cancel(cancel);
  auto again = conn.control->begin_transfer(command);
  if (!again.ok()) return err(ftp_error_text(again.failure()));
  return std::move(again).value();
}

// After an abort: NOOP on a connection whose abort went well, else a new login.
Status ftp_reconnect_command(FtpConn& conn, bool aborted) {
  // A NOOP answered with 200 shows the control connection is still in step after the abort.
  // Otherwise, or when the abort failed, a fresh login replaces it.
  if (aborted && conn.control && conn.control->exchange("NOOP", {200}).ok()) return {};
  auto fresh = ftp_connect_login(conn.spec, conn.password);
  if (!fresh.ok()) return err(fresh.error());
  conn.control = std::shared_ptr<FtpControl>(std::move(fresh.value()));
  return {};
}

// The control connection tests no cancel flag once the transfer has ended.
struct CancelReset {
  FtpConn& conn;
  ~CancelReset() {
    if (conn.control) conn.control->set_cancel(nullptr);
  }
};

}  // namespace

Result<std::unique_ptr<FtpConn>> ftp_connect_task(const Spec& spec, const std::optional<Secret>& password) {
  // A missing password becomes an empty Secret, kept in conn for the logins that replace a broken
  // connection.
  const Secret pw = password ? *password : Secret();
  QV_TRY(control, ftp_connect_login(spec, pw));
  auto conn = std::make_unique<FtpConn>();
  conn->spec = spec;
  conn->password = pw;
  conn->control = std::shared_ptr<FtpControl>(std::move(control));
  return conn;
}

Result<std::string> ftp_home_task(const std::shared_ptr<FtpConn>& conn) {
  return with_ftp_retry<std::string>(*conn, [](FtpControl& c) { return ftp_print_dir(c); });
}

Status ftp_quit_task(const std::shared_ptr<FtpConn>& conn) {
  // QUIT waits for any running transfer through conn->mu; its reply is ignored.
  std::lock_guard lock(conn->mu);
  if (conn->control) (void)conn->control->exchange("QUIT", {221});
  return {};
}

Status ftp_mkdir_task(const std::shared_ptr<FtpConn>& conn, const std::string& path) {
  return to_status(with_ftp_retry<FtpUnit>(*conn, [&](FtpControl& c) { return ftp_make_dir(c, path); }));
}

Status ftp_rename_task(const std::shared_ptr<FtpConn>& conn, const std::string& from, const std::string& to) {
  return to_status(with_ftp_retry<FtpUnit>(*conn, [&](FtpControl& c) { return ftp_rename_entry(c, from, to); }));
}

Status ftp_remove_task(const std::shared_ptr<FtpConn>& conn, const std::string& path) {
  // The path is looked up first so remove_entry knows whether it is a folder; a path with no entry
  // gives the user text below.
  QV_TRY(entry, ftp_list_path(conn, split_server_path(path)));
  if (!entry) return err("No such file or folder");
  return remove_entry(conn, path, *entry, 0);
}

// E.g. 1700000000 s is day 19675 with 80000 s left, which is 22:13:20 on 2023-11-14, giving
// "20231114221320".
std::string unix_to_civil(std::uint64_t seconds) {
  const auto days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t rest = seconds % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", y, m, d, rest / 3600, rest % 3600 / 60, rest % 60);
}

Status ftp_upload_task(const std::shared_ptr<FtpConn>& conn, const std::string& local, const std::string& path,
                       const OpFlagRef& cancel, std::uint64_t mtime, CountSender& counts) {
  // The local file is opened before the lock is taken, so a missing file fails without touching
  // the connection.
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(os_error_text(errno));
  std::lock_guard lock(conn->mu);
  CancelReset reset{*conn};
  QV_TRY(data, begin_with_reconnect(*conn, "STOR " + path, cancel.get()));
  std::vector<char> buf(kFtpBlock);
  for (;;) {
    // The flag is tested before every block, so a cancel set before the start sends nothing at
    // all.
    if (cancel->get()) break;
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      conn->control->drop_transfer(std::move(data));
      return err(os_error_text(e));
    }
    if (n == 0) {
      // At end of file the transfer is closed normally. MFMT is sent only for a nonzero mtime, and
      // its reply is ignored so that a server without MFMT still gets a successful upload.
      auto fin = conn->control->finish_transfer(std::move(data), true);
      if (!fin.ok()) return err(ftp_error_text(fin.failure()));
      if (mtime != 0) (void)ftp_locked_command(*conn->control, "MFMT " + unix_to_civil(mtime) + " " + path);
      return {};
    }
    auto w = data.stream->write_all(buf.data(), static_cast<std::size_t>(n));
    if (!w.ok()) {
      if (w.failure().kind == FtpFailure::Kind::Local) break;  // cancelled while the server was slow
      conn->control->drop_transfer(std::move(data));
      return err(data_failure_text(w.failure()));
    }
    (void)counts.send(static_cast<std::uint64_t>(n));
  }
  // Cancel road: the abort's outcome decides between NOOP and a new login. The partial server file
  // is then deleted with DELE, whose result is ignored.
  const bool aborted = conn->control->abort_transfer(std::move(data)).ok();
  QV_CHECK(ftp_reconnect_command(*conn, aborted));
  (void)ftp_delete_file(*conn->control, path);
  return err("Cancelled");
}

Status ftp_download_task(const std::shared_ptr<FtpConn>& conn, const std::string& path,
                         std::optional<std::uint64_t> limit, const OpFlagRef& cancel, ChunkSender& chunks) {
  std::lock_guard lock(conn->mu);
  CancelReset reset{*conn};
  QV_TRY(data, begin_with_reconnect(*conn, "RETR " + path, cancel.get()));
  // No limit means read to the end. A limit of 0 skips the loop and takes the abort road with
  // success and no bytes.
  std::optional<std::uint64_t> left = limit;
  bool cancelled = false;
  while (!(left && *left == 0)) {
    if (cancel->get()) {
      cancelled = true;
      break;
    }
    // E.g. a limit of 100 asks for a 100-byte block; once it arrives `left` is 0, and the loop
    // breaks to the abort road.
    const std::size_t want = left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, kFtpBlock)) : kFtpBlock;
    // A block is filled by as many reads as it takes (a TLS record is 16 KiB at most), so
    // the queue carries whole blocks; the buffers the writer has emptied come back, so a
    // transfer makes and clears only the few that are in flight at once.
    Bytes block = chunks.take_spare();
    block.resize(want);
    std::size_t got = 0;
    bool at_end = false;
    std::optional<FtpFailure> failed;
    while (got < want) {
      auto r = data.stream->read_some(reinterpret_cast<char*>(block.data()) + got, want - got);
      if (!r.ok()) {
        failed = r.failure();
        break;
      }
      // A zero-byte read means the server closed the data stream; the bytes gathered so far are
      // still sent before finishing.
      if (r.value() == 0) {
        at_end = true;
        break;
      }
      got += r.value();
    }
    if (failed) {
      // A Local failure stands for the cancel flag tripping during a read.
      if (failed->kind == FtpFailure::Kind::Local) {
        cancelled = true;
        break;
      }
      conn->control->drop_transfer(std::move(data));
      return err(data_failure_text(*failed));
    }
    if (got > 0) {
      block.resize(got);
      // A refused send, such as a receiver that is gone, is treated like a cancel.
      if (!chunks.send(std::move(block))) {
        cancelled = true;
        break;
      }
      if (left) *left -= got;
      if (left && *left == 0) break;
    }
    if (at_end) {
      // `false` here versus `true` in the upload selects the download side of finish_transfer.
      auto fin = conn->control->finish_transfer(std::move(data), false);
      if (!fin.ok()) return err(ftp_error_text(fin.failure()));
      return {};
    }
  }
  // Reached by a cancel or a reached limit; only a cancel makes the answer an error.
  const bool aborted = conn->control->abort_transfer(std::move(data)).ok();
  QV_CHECK(ftp_reconnect_command(*conn, aborted));
  if (cancelled) return err("Cancelled");
  return {};
}

}  // namespace qv
