/*
 * Runs each FTP operation as a task on the blocking pool and waits for it. Each task lambda copies
 * the connection pointer and its arguments, so the task holds its own copies and does not depend
 * on the caller's references. Downloads and uploads go through the bridge's chunk and count
 * channels, which report progress.
 */
#include "remote/ftp_commands.hpp"

#include "app/pool.hpp"
#include "remote/ftp_listing.hpp"
#include "remote/ftp_ops.hpp"
#include "remote/transfer_bridge.hpp"

namespace qv {

std::shared_ptr<FtpConn> ftp_session(RemoteSession& s) {
  // get_if yields null when the session's variant holds another kind of connection, so the caller
  // gets null instead of an exception.
  auto* f = std::get_if<std::shared_ptr<FtpConn>>(&s.conn);
  return f ? *f : nullptr;
}

Result<std::optional<FsEntry>> ftp_stat(const std::shared_ptr<FtpConn>& c, const std::vector<std::string>& components) {
  return run_blocking_task([c, components] { return ftp_stat_task(c, components); });
}

Result<std::vector<FsEntry>> ftp_list(const std::shared_ptr<FtpConn>& c, const std::string& folder) {
  return run_blocking_task([c, folder] { return ftp_list_task(c, folder); });
}

Status ftp_download(const std::shared_ptr<FtpConn>& c, const std::string& path, std::optional<std::uint64_t> limit,
                    const ByteSink& sink, const OpFlagRef& cancel, const ByteCallback& progress) {
  // The worker task sends chunks into the sender. The second lambda hands each Bytes chunk to the
  // caller's sink as a char pointer and a length.
  return receive_chunks(
      [c, path, limit, cancel](ChunkSender& out) { return ftp_download_task(c, path, limit, cancel, out); },
      [&](const Bytes& b) { return sink(reinterpret_cast<const char*>(b.data()), b.size()); }, cancel, progress);
}

Status ftp_upload(const std::shared_ptr<FtpConn>& c, const std::string& local, const std::string& path,
                  const OpFlagRef& cancel, const ByteCallback& progress, std::int64_t mtime) {
  // A zero or negative mtime becomes 0, so the unsigned cast never wraps; for example, -5 becomes
  // 0.
  const auto secs = static_cast<std::uint64_t>(mtime > 0 ? mtime : 0);
  return receive_counts(
      [c, local, path, cancel, secs](CountSender& out) { return ftp_upload_task(c, local, path, cancel, secs, out); },
      progress);
}

Status ftp_mkdir(const std::shared_ptr<FtpConn>& c, const std::string& path) {
  return run_blocking_task([c, path] { return ftp_mkdir_task(c, path); });
}

Status ftp_rename(const std::shared_ptr<FtpConn>& c, const std::string& from, const std::string& to) {
  return run_blocking_task([c, from, to] { return ftp_rename_task(c, from, to); });
}

Status ftp_remove(const std::shared_ptr<FtpConn>& c, const std::string& path) {
  return run_blocking_task([c, path] { return ftp_remove_task(c, path); });
}

}  // namespace qv
