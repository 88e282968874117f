/*
 * Carries out remote file operations over a WebDAV connection: each builds a request with
 * webdav_request, sends it with webdav_send or webdav_exchange, and turns the HTTP status into an
 * error text. Lookups and listings go through parse_multistatus, which gathers a PROPFIND answer
 * up to 64 MiB, checks that it is UTF-8 and hands it to read_multistatus. Downloads push pieces of
 * at most kChunk bytes into a ChunkSender. Uploads stream the local file through a CountingReader
 * that reports byte counts. The _to and _from wrappers run the two transfer tasks through
 * receive_chunks and receive_counts, and the cancel flag is checked between pieces and handed to
 * the send calls.
 */
#include "remote/webdav_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/errors.hpp"
#include "app/fd.hpp"
#include "app/utf8.hpp"
#include "remote/counting_reader.hpp"
#include "remote/file_ops.hpp"
#include "remote/session.hpp"
#include "remote/webdav_client.hpp"

namespace qv {

// Asks only for the type, length and modification time; the tests send this same body with curl to
// compare answers.
const char* const kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/>"
    "<d:getcontentlength/><d:getlastmodified/></d:prop></d:propfind>";

namespace {

// 64 MiB, which is 67108864 bytes: the cap on the PROPFIND text kept in memory. The error text in
// parse_multistatus names this size, so the two change together.
constexpr std::size_t kMaxAnswer = 64u << 20;
// 256 KiB, which is 262144 bytes: the largest piece a download hands on. The tests check every
// chunk against this size.
constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

// Gives null when the session's connection variant holds another kind; otherwise a copy of the
// shared pointer, so the caller shares ownership.
std::shared_ptr<WebDavConn> webdav_conn_of(RemoteSession& s) {
  auto* c = std::get_if<std::shared_ptr<WebDavConn>>(&s.conn);
  return c ? *c : nullptr;
}

Result<std::optional<std::vector<DavEntry>>> parse_multistatus(const WebDavConn& conn, const std::string& path,
                                                               const char* depth, const OpFlag* cancel) {
  DavRequest req = webdav_request(conn, "PROPFIND", path);
  req.headers = {std::string("Depth: ") + depth, "Content-Type: application/xml"};
  req.body = kPropfindBody;
  std::string text;
  bool too_large = false;
  DavBody body;
  // Only a 207 Multi-Status is wanted; any other status is judged below from the status that
  // webdav_send returns.
  body.on_status = [](long status) { return status == 207; };
  body.on_data = [&](const char* data, std::size_t n) {
    // Written as a subtraction because text.size() never exceeds kMaxAnswer, so it cannot wrap,
    // where text.size() + n could. With 64 MiB less 10 bytes kept, an 11-byte piece sets too_large
    // and ends the reading.
    if (n > kMaxAnswer - text.size()) {
      too_large = true;
      return false;
    }
    text.append(data, n);
    return true;
  };
  QV_TRY(status, webdav_send(conn, req, body, cancel));
  // A missing path is an empty optional rather than an error, so callers can tell "not there" from
  // a failure.
  if (status == 404) return std::optional<std::vector<DavEntry>>();
  // The status is checked before too_large, so an answer that is neither 207 nor 404 reports its
  // status even when it was also oversized.
  if (status != 207) return err(fmt::format("The server answered {} (is this a WebDAV address?)", status));
  if (too_large) return err("The server's answer is larger than 64 MiB");
  if (auto fault = utf8_fault(text)) return err("The server's answer is not UTF-8 text: " + *fault);
  QV_TRY(entries, read_multistatus(text));
  return std::optional<std::vector<DavEntry>>(std::move(entries));
}

Result<std::optional<FsEntry>> webdav_propfind(const WebDavConn& conn, const std::string& path, const OpFlag* cancel) {
  if (path == "/") {
    FsEntry root;
    root.is_dir = true;
    return std::optional<FsEntry>(std::move(root));
  }
  QV_TRY(entries, parse_multistatus(conn, path, "0", cancel));
  // An empty multistatus counts as missing; otherwise the first entry is taken as the path's own.
  if (!entries || entries->empty()) return std::optional<FsEntry>();
  return std::optional<FsEntry>(std::move(entries->front().entry));
}

// Fails only when the request fails: a missing path still passes, so a start folder the server
// lacks is accepted at connect.
Status webdav_probe_task(const std::vector<std::string>& components, const std::shared_ptr<WebDavConn>& conn) {
  QV_TRY(path, remote_path_text(components));
  QV_TRY(found, webdav_propfind(*conn, path));
  (void)found;
  return {};
}

Result<std::optional<FsEntry>> webdav_stat_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path) {
  return webdav_propfind(*conn, path);
}

Result<std::vector<FsEntry>> webdav_list_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path) {
  // Trailing slashes are cut, so "/a/dir", "/a/dir/" and "/a/dir//" all give the key "/a/dir". The
  // request then adds exactly one slash, and the own entry is matched against the bare key.
  std::string key = path;
  while (!key.empty() && key.back() == '/') key.pop_back();
  // Depth 1 answers the folder's children and its own entry; a 404 becomes the error below.
  QV_TRY(entries, parse_multistatus(*conn, key + "/", "1"));
  if (!entries) return err("No such file or folder");
  std::vector<FsEntry> out;
  out.reserve(entries->size());
  for (auto& d : *entries) {
    // Compared decoded, so a server that escapes its addresses differently from us, or
    // answers them absolute, still has its own entry recognised.
    if (d.path == key) continue;
    const std::string& name = d.entry.name;
    // Unnamed and dot entries are never passed on as children.
    if (name.empty() || name == "." || name == "..") continue;
    out.push_back(std::move(d.entry));
  }
  return out;
}

Status webdav_mkdir_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path) {
  // A missing parent folder answers 409, which falls through to the error text.
  QV_TRY(status, webdav_send(*conn, webdav_request(*conn, "MKCOL", path)));
  // 405: the address is taken already, which for making a folder is as good.
  if ((status >= 200 && status <= 299) || status == 405) return {};
  return err(fmt::format("New folder: the server answered {}", status));
}

Status webdav_remove_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path) {
  return webdav_delete(*conn, path);
}

Status webdav_rename_task(const std::shared_ptr<WebDavConn>& conn, const std::string& from, const std::string& to) {
  DavRequest req = webdav_request(*conn, "MOVE", from);
  // The destination is a full URL from webdav_url. With Overwrite F the server refuses an existing
  // target, which Apache answers with 412.
  req.headers = {"Destination: " + webdav_url(*conn, to), "Overwrite: F"};
  // A failing status becomes a text led by the label, such as "Rename: the server answered 412".
  return webdav_status_error(*conn, req, "Rename");
}

Status webdav_download_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path,
                            std::optional<std::uint64_t> limit, const OpFlagRef& cancel, ChunkSender& out) {
  DavRequest req = webdav_request(*conn, "GET", path);
  // Range ends are inclusive, so a limit of 10 asks bytes=0-9. A limit of 0 still asks bytes=0-0,
  // but with nothing remaining on_status refuses the body.
  if (limit) req.headers.push_back(fmt::format("Range: bytes=0-{}", *limit == 0 ? 0 : *limit - 1));
  std::uint64_t remaining = limit ? *limit : std::numeric_limits<std::uint64_t>::max();
  std::optional<std::string> failed;
  Bytes piece;
  // Sends the piece and counts its bytes. It then puts a fresh Bytes in place of the moved one,
  // whose capacity is 0, so on_data reserves again for the next piece.
  auto flush = [&]() -> bool {
    const std::size_t n = piece.size();
    if (cancel->get() || !out.send(std::move(piece))) {
      failed = "Cancelled";
      return false;
    }
    remaining -= n;
    piece = Bytes();
    return true;
  };
  DavBody body;
  body.on_status = [&](long status) {
    // A 200 from a server that ignores Range is read like a 206; the byte cap in on_data trims it.
    if (status == 200 || status == 206) return remaining > 0;
    failed =
        status == 404 ? std::string("No such file or folder") : fmt::format("Download: the server answered {}", status);
    return false;
  };
  body.on_data = [&](const char* data, std::size_t n) {
    while (n > 0) {
      // Never past the allowance, so a server that ignores Range still gives only the
      // bytes asked for.
      const std::uint64_t room = std::min<std::uint64_t>(remaining, kChunk) - piece.size();
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
      if (piece.capacity() == 0) piece.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk)));
      piece.insert(piece.end(), reinterpret_cast<const std::uint8_t*>(data),
                   reinterpret_cast<const std::uint8_t*>(data) + take);
      data += take;
      n -= take;
      // A piece is full at the smaller of what remains and kChunk. Returning false once remaining
      // is 0 stops reading as soon as the limit is met.
      if (piece.size() == std::min<std::uint64_t>(remaining, kChunk)) {
        if (!flush()) return false;
        if (remaining == 0) return false;
      }
    }
    return true;
  };
  // The status itself is not needed: on_status already put every unwanted status into failed.
  QV_TRY(status, webdav_send(*conn, req, body, cancel.get()));
  (void)status;
  if (failed) return err(*failed);
  // A transfer stopped at its limit is complete, whatever stopped the exchange.
  if (remaining == 0) return {};
  // Checked before the tail is sent, so a cancelled download never delivers its last partial
  // piece.
  if (cancel->get()) return err("Cancelled");
  // An empty file leaves the piece empty and sends no chunk at all.
  if (!piece.empty() && !flush()) return err(*failed);
  return {};
}

Status webdav_upload_task(const std::shared_ptr<WebDavConn>& conn, const std::string& local, const std::string& path,
                          std::uint64_t mtime, const OpFlagRef& cancel, CountSender& out) {
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  // The text comes from errno, such as "No such file or directory (os error 2)".
  if (!fd) return err(os_error_text(errno));
  struct stat sb {};
  const std::uint64_t size = ::fstat(fd.get(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 0;
  // The server keeps the original of an interrupted PUT, so a cancelled upload may only
  // remove what it made itself; when the lookup fails we cannot tell, and leave it.
  auto before = webdav_propfind(*conn, path, cancel.get());
  // A lookup stopped by cancelling returns before any PUT, so nothing reaches the server.
  if (!before.ok() && cancel->get()) return err("Cancelled");
  const bool existed = !before.ok() || before->has_value();

  // Each count the reader reports goes to out; whether the send succeeds is ignored.
  CountingReader reader(std::move(fd), cancel, [&out](std::uint64_t n) { (void)out.send(n); });
  std::optional<std::string> read_failure;
  DavUpload body;
  body.size = size;
  body.read = [&](char* buf, std::size_t n) -> std::optional<std::size_t> {
    auto got = reader.read(buf, n);
    if (!got.ok()) {
      // Kept so the file's own read error is reported rather than the failed exchange.
      read_failure = got.error();
      return std::nullopt;
    }
    return *got;
  };
  // Lets the exchange read the file from its start again.
  body.rewind = [&] { return reader.rewind(); };
  DavRequest req = webdav_request(*conn, "PUT", path);
  // An mtime of 0 sends no header, and Apache's log shows "mtime=-".
  if (mtime != 0) req.headers.push_back(fmt::format("X-OC-Mtime: {}", mtime));
  auto sent = webdav_exchange(*conn, req, DavBody{}, &body, cancel.get());
  if (!sent.ok()) {
    if (cancel->get()) {
      // Only a target known to be new is deleted, and the outcome of that DELETE is ignored.
      if (!existed) (void)webdav_delete(*conn, path);
      return err("Cancelled");
    }
    if (read_failure) return err(*read_failure);
    return Err{sent.error()};
  }
  const long status = *sent;
  if (status >= 200 && status <= 299) return {};
  // A 401 answer means the credentials were rejected.
  if (status == 401) return err("Wrong user name or password");
  return err(fmt::format("Upload: the server answered {}", status));
}

Status webdav_download_to(const std::shared_ptr<WebDavConn>& conn, const std::string& path,
                          std::optional<std::uint64_t> limit, const std::function<int(const char*, std::size_t)>& sink,
                          const OpFlagRef& cancel, const std::function<void(std::uint64_t)>& progress) {
  // The task produces chunks and the sink receives each one as bytes; receive_chunks joins the
  // two, with the cancel flag and progress.
  return receive_chunks(
      [conn, path, limit, cancel](ChunkSender& out) { return webdav_download_task(conn, path, limit, cancel, out); },
      [&sink](const Bytes& chunk) { return sink(reinterpret_cast<const char*>(chunk.data()), chunk.size()); }, cancel,
      progress);
}

Status webdav_upload_from(const std::shared_ptr<WebDavConn>& conn, const std::string& local, const std::string& path,
                          std::uint64_t mtime, const OpFlagRef& cancel,
                          const std::function<void(std::uint64_t)>& progress) {
  // The upload task's byte counts reach progress through receive_counts.
  return receive_counts([conn, local, path, mtime, cancel](
                            CountSender& out) { return webdav_upload_task(conn, local, path, mtime, cancel, out); },
                        progress);
}

}  // namespace qv
