#include "remote/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <optional>
#include <fmt/format.h>
#include <limits>
#include <utility>

#include "app/errors.hpp"
#include "app/fd.hpp"
#include "remote/backends.hpp"
#include "remote/ftp_commands.hpp"
#include "remote/sftp_client.hpp"
#include "remote/webdav_ops.hpp"

namespace qv {

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// Without announced limits, the sizes every SFTP v3 server must accept.
constexpr std::uint64_t kSafeIo = 32 * 1024;
// Reads and writes kept in flight on one transfer: enough to cover a round trip at
// loopback and LAN speeds without holding much memory.
constexpr std::size_t kMaxInFlight = 64;
constexpr std::uint64_t kMaxInFlightBytes = 8u << 20;
// A download asks for less: the server takes every read at once and holds its replies in
// its own buffers until the connection drains them; past a few MiB those buffers cost
// the server more time than the deeper pipeline gains (at 8 MiB on 127.0.0.1 some runs
// took five times as long, the server's processor time rising with them).
constexpr std::uint64_t kMaxReadAheadBytes = 2u << 20;

// FTP and WebDAV sessions are answered before the SFTP code; an SFTP session whose client
// is gone can only be reconnected.
Err not_built_for(const RemoteSession&) { return err("The connection was closed: connect again."); }

Err sftp_err(SftpError e) { return err(sftp_error_text(std::move(e))); }

// A reply that must be STATUS OK.
Status expect_ok(SftpResult<SftpReply> r) {
  if (!r.ok()) return sftp_err(r.error());
  if (r.value().type != sftp::kStatus) return sftp_err(SftpError::unexpected());
  SftpError e = SftpClient::status_error(r.value());
  if (e.kind == SftpError::Kind::Status && e.code == sftp::kOk) return {};
  return sftp_err(std::move(e));
}

std::string path_body(std::string_view path) {
  sftp::Writer w;
  w.str(path);
  return std::move(w.bytes());
}

std::string handle_body(std::string_view handle) { return path_body(handle); }

void release_handle(SftpClient& c, const std::string& handle) { c.release_handle(handle); }

struct Named {
  std::string name;
  SftpAttrs attrs;
};

// OPENDIR, READDIR until EOF, CLOSE. `check_names` stops at a name no server should
// send (empty, or holding "/" or NUL), for walks that build paths from the names.
Result<std::vector<Named>> read_sftp_folder(SftpClient& c, const std::string& path, bool check_names) {
  auto h = c.open_handle(sftp::kOpendir, path_body(path));
  if (!h.ok()) return sftp_err(h.error());
  const std::string handle = h.value();
  std::vector<Named> out;
  for (;;) {
    auto r = c.request(sftp::kReaddir, handle_body(handle));
    if (!r.ok()) {
      release_handle(c, handle);
      return sftp_err(r.error());
    }
    if (r.value().type == sftp::kStatus) {
      SftpError e = SftpClient::status_error(r.value());
      if (e.kind == SftpError::Kind::Status && e.code == sftp::kEof) break;
      release_handle(c, handle);
      return sftp_err(std::move(e));
    }
    if (r.value().type != sftp::kName) {
      release_handle(c, handle);
      return sftp_err(SftpError::unexpected());
    }
    sftp::Reader rd(r.value().body);
    auto count = rd.u32();
    bool bad = !count;
    for (std::uint32_t i = 0; !bad && i < *count; ++i) {
      auto name = rd.str();
      auto longname = rd.str();
      Named n;
      if (!name || !longname || !read_sftp_attrs(rd, n.attrs)) {
        bad = true;
        break;
      }
      n.name = std::string(*name);
      if (check_names && n.name != "." && n.name != ".." &&
          (n.name.empty() || n.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)) {
        release_handle(c, handle);
        return err("The server sent an invalid name in the folder listing");
      }
      out.push_back(std::move(n));
    }
    if (bad) {
      release_handle(c, handle);
      return sftp_err(SftpError::other("the server sent a malformed name list"));
    }
  }
  auto closed = c.close_handle(handle);
  if (!closed.ok()) return sftp_err(closed.error());
  return out;
}

Result<SftpAttrs> stat_path(SftpClient& c, std::uint8_t type, const std::string& path, bool& missing) {
  missing = false;
  auto r = c.request(type, path_body(path));
  if (!r.ok()) return sftp_err(r.error());
  if (r.value().type == sftp::kAttrs) {
    sftp::Reader rd(r.value().body);
    SftpAttrs a;
    if (!read_sftp_attrs(rd, a)) return sftp_err(SftpError::other("the server sent malformed attributes"));
    return a;
  }
  if (r.value().type == sftp::kStatus) {
    SftpError e = SftpClient::status_error(r.value());
    if (e.kind == SftpError::Kind::Status && e.code == sftp::kNoSuchFile) missing = true;
    return sftp_err(std::move(e));
  }
  return sftp_err(SftpError::unexpected());
}

std::uint64_t io_size(std::uint64_t announced) {
  if (announced == 0) return kSafeIo;
  return std::min<std::uint64_t>(announced, kPiece);
}

// `attrs`, when given, gets the open file's attributes, asked together with the first
// reads rather than in a round trip of their own before the open.
Status sftp_download(std::optional<std::uint64_t> limit, SftpClient& c, const std::string& path, const ByteSink& sink,
                     const OpFlagRef& cancel, const ByteCallback& progress, std::optional<SftpAttrs>* attrs = nullptr) {
  sftp::Writer open;
  open.str(path).u32(0x01).u32(0);
  auto h = c.open_handle(sftp::kOpen, open.bytes());
  if (!h.ok()) return sftp_err(h.error());
  const std::string handle = h.value();
  std::optional<SftpClient::Pending> fstat;
  if (attrs) fstat = c.send(sftp::kFstat, handle_body(handle));
  const std::uint64_t chunk = io_size(c.limits().max_read);
  const std::uint64_t end = limit ? *limit : std::numeric_limits<std::uint64_t>::max();

  struct Read {
    std::uint64_t offset, length;
    SftpClient::Pending p;
  };
  std::deque<Read> flight;
  std::uint64_t next = 0;  // the first byte not yet asked for
  auto ask = [&](std::uint64_t offset, std::uint64_t length) {
    sftp::Writer w;
    w.str(handle).u64(offset).u32(static_cast<std::uint32_t>(length));
    return Read{offset, length, c.send(sftp::kRead, w.bytes())};
  };
  auto fill = [&] {
    while (next < end && flight.size() < kMaxInFlight && flight.size() * chunk < kMaxReadAheadBytes) {
      const std::uint64_t n = std::min(chunk, end - next);
      flight.push_back(ask(next, n));
      next += n;
    }
  };
  auto fail = [&](Err e) -> Status {
    release_handle(c, handle);
    return e;
  };

  bool at_end = (end == 0);
  if (!at_end) fill();
  while (!at_end && !flight.empty()) {
    // Tested before every piece, the first included, so a cancel that came before the
    // start ends the transfer right after the open.
    if (cancel->get()) return fail(err("Cancelled"));
    Read r = std::move(flight.front());
    flight.pop_front();
    auto reply = c.wait(r.p);
    if (!reply.ok()) return fail(sftp_err(reply.error()));
    if (reply.value().type == sftp::kStatus) {
      SftpError e = SftpClient::status_error(reply.value());
      if (e.kind == SftpError::Kind::Status && e.code == sftp::kEof) {
        at_end = true;
        break;
      }
      return fail(sftp_err(std::move(e)));
    }
    if (reply.value().type != sftp::kData) return fail(sftp_err(SftpError::unexpected()));
    sftp::Reader rd(reply.value().body);
    auto data = rd.str();
    if (!data || data->size() > r.length) return fail(sftp_err(SftpError::other("the server sent a malformed read")));
    if (data->empty()) {
      at_end = true;
      break;
    }
    if (int e = sink(data->data(), data->size()); e != 0) return fail(err(os_error_text(e)));
    progress(data->size());
    // A short read is not the end: the rest of that range is asked for again, ahead
    // of the reads already in flight, so the pieces reach the sink in file order.
    if (data->size() < r.length) flight.push_front(ask(r.offset + data->size(), r.length - data->size()));
    fill();
  }
  flight.clear();
  if (fstat) {
    // No answer or a refusal only costs the file its time.
    auto r = c.wait(*fstat);
    if (r.ok() && r.value().type == sftp::kAttrs) {
      sftp::Reader rd(r.value().body);
      SftpAttrs a;
      if (read_sftp_attrs(rd, a)) *attrs = a;
    }
  }
  // Nothing hangs on the close's answer, so the next file need not wait for it.
  release_handle(c, handle);
  return {};
}

// `no_parent`, when given, is set when the server refused the open as a missing path.
Status sftp_upload(const std::string& local, const std::string& path, SftpClient& c, const OpFlagRef& cancel,
                   const ByteCallback& progress, std::int64_t mtime, bool* no_parent = nullptr) {
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(os_error_text(errno));
  sftp::Writer open;
  open.str(path).u32(0x1a).u32(0);
  auto h = c.open_handle(sftp::kOpen, open.bytes());
  if (!h.ok()) {
    if (no_parent && h.error().kind == SftpError::Kind::Status && h.error().code == sftp::kNoSuchFile) *no_parent = true;
    return sftp_err(h.error());
  }
  const std::string handle = h.value();
  const std::uint64_t chunk = io_size(c.limits().max_write);

  std::deque<SftpClient::Pending> flight;
  std::optional<Err> failed;
  auto settle_front = [&] {
    auto st = expect_ok(c.wait(flight.front()));
    flight.pop_front();
    if (!st && !failed) failed = Err{st.error()};
  };
  auto close_all = [&]() -> Status {
    while (!flight.empty()) settle_front();
    auto closed = c.close_handle(handle);
    if (failed) return *failed;
    if (!closed.ok()) return sftp_err(closed.error());
    return {};
  };

  // A target the server refused part of (its disk full, a quota) is removed, as on a
  // cancel: a half file under the final name would pass for the whole one.
  auto drop_partial = [&](Err e) -> Status {
    (void)expect_ok(c.request(sftp::kRemove, path_body(path)));
    return e;
  };

  std::vector<char> buf(kPiece);
  std::uint64_t offset = 0;
  for (;;) {
    if (cancel->get()) {
      (void)close_all();
      (void)expect_ok(c.request(sftp::kRemove, path_body(path)));
      return err("Cancelled");
    }
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      flight.clear();
      release_handle(c, handle);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const std::size_t len = std::min<std::size_t>(chunk, static_cast<std::size_t>(n) - at);
      while (flight.size() >= kMaxInFlight || flight.size() * chunk >= kMaxInFlightBytes) settle_front();
      if (failed) {
        flight.clear();
        release_handle(c, handle);
        return drop_partial(*failed);
      }
      sftp::Writer w;
      w.str(handle).u64(offset).str(std::string_view(buf.data() + at, len));
      flight.push_back(c.send(sftp::kWrite, w.bytes()));
      offset += len;
      at += len;
    }
    progress(static_cast<std::uint64_t>(n));
  }
  // The close and the time go out right behind the last writes: the server takes the
  // requests in order, so the file is whole before it is closed and stamped, and a small
  // file waits for one answer here instead of three in turn. A refused time is no failure.
  SftpClient::Pending closing = c.send_close(handle);
  std::optional<SftpClient::Pending> stamping;
  if (mtime != 0) {
    const auto t = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mtime));
    sftp::Writer w;
    w.str(path).u32(0x08).u32(t).u32(t);
    stamping = c.send(sftp::kSetstat, w.bytes());
  }
  while (!flight.empty()) settle_front();
  auto closed = expect_ok(c.wait(closing));
  if (stamping) (void)c.wait(*stamping);
  // A target the server refused part of, or would not close, goes: a half file under the
  // final name would pass for the whole one.
  if (failed) return drop_partial(*failed);
  if (!closed.ok()) return drop_partial(Err{closed.error()});
  return closed;
}

Status make_parent_folders(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string parent = path.substr(0, slash);
  struct stat sb {};
  if (::stat(parent.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
  for (std::size_t at = 1; at <= parent.size(); ++at) {
    if (at != parent.size() && parent[at] != '/') continue;
    const std::string prefix = parent.substr(0, at);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int e = errno;
    if (e == EEXIST && ::stat(prefix.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
    return err(os_error_text(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

}  // namespace

Result<std::string> remote_path_text(const std::vector<std::string>& components) {
  if (components.empty()) return std::string("/");
  std::string out;
  for (const auto& c : components) {
    if (c.empty() || c == "." || c == ".." || c.find_first_of(std::string_view("\0\n\r/", 4)) != std::string::npos)
      return err("Invalid name: " + c);
    out += '/';
    out += c;
  }
  return out;
}

bool read_sftp_attrs(sftp::Reader& r, SftpAttrs& out) {
  auto flags = r.u32();
  if (!flags) return false;
  if (*flags & 0x01) {
    auto v = r.u64();
    if (!v) return false;
    out.size = *v;
  }
  if (*flags & 0x02) {
    if (!r.u32() || !r.u32()) return false;
  }
  if (*flags & 0x04) {
    auto v = r.u32();
    if (!v) return false;
    out.permissions = *v;
  }
  if (*flags & 0x08) {
    auto at = r.u32();
    auto mt = r.u32();
    if (!at || !mt) return false;
    out.mtime = *mt;
  }
  if (*flags & 0x80000000u) {
    auto n = r.u32();
    if (!n) return false;
    for (std::uint32_t i = 0; i < *n; ++i)
      if (!r.str() || !r.str()) return false;
  }
  return !r.failed();
}

FsEntry entry_from_attrs(std::string name, const SftpAttrs& a, bool link) {
  FsEntry e;
  e.name = std::move(name);
  e.is_dir = a.is_dir();
  e.size = (a.size && !e.is_dir) ? *a.size : 0;
  e.mtime = a.mtime ? static_cast<double>(*a.mtime) * 1000.0 : 0;
  e.link = link;
  return e;
}

Result<std::optional<FsEntry>> stat_entry(RemoteSession& s, const std::vector<std::string>& components) {
  QV_TRY(path, remote_path_text(components));
  if (auto dav = webdav_conn_of(s)) return webdav_stat_task(dav, path);
  if (auto f = ftp_session(s)) return ftp_stat(f, components);
  SftpClient* c = s.sftp();
  if (!c) return not_built_for(s);
  bool missing = false;
  auto a = stat_path(*c, sftp::kStat, path, missing);
  if (!a.ok()) {
    if (missing) return std::optional<FsEntry>();
    return Err{a.error()};
  }
  std::string name = components.empty() ? std::string() : components.back();
  return std::optional<FsEntry>(entry_from_attrs(std::move(name), *a, false));
}

Result<std::vector<FsEntry>> remote_list_entries(RemoteSession& s, const std::vector<std::string>& components) {
  QV_TRY(path, remote_path_text(components));
  if (auto dav = webdav_conn_of(s)) return webdav_list_task(dav, path);
  if (auto f = ftp_session(s)) return ftp_list(f, path);
  SftpClient* c = s.sftp();
  if (!c) return not_built_for(s);
  QV_TRY(listing, read_sftp_folder(*c, path, false));
  std::vector<FsEntry> out;
  out.reserve(listing.size());
  for (auto& n : listing) {
    if (n.name == "." || n.name == ".." || n.name.find('/') != std::string::npos) continue;
    if (!n.attrs.is_link()) {
      out.push_back(entry_from_attrs(std::move(n.name), n.attrs, false));
      continue;
    }
    const std::string full = path == "/" ? "/" + n.name : path + "/" + n.name;
    bool missing = false;
    auto target = stat_path(*c, sftp::kStat, full, missing);
    if (target.ok()) {
      out.push_back(entry_from_attrs(std::move(n.name), *target, true));
    } else {
      FsEntry e;
      e.name = std::move(n.name);
      e.link = true;
      out.push_back(std::move(e));
    }
  }
  return out;
}

Status download_to_writer(std::optional<std::uint64_t> limit, RemoteSession& s, const std::string& path,
                          const ByteSink& sink, const OpFlagRef& cancel, const ByteCallback& progress) {
  if (auto dav = webdav_conn_of(s)) return webdav_download_to(dav, path, limit, sink, cancel, progress);
  if (auto f = ftp_session(s)) return ftp_download(f, path, limit, sink, cancel, progress);
  SftpClient* c = s.sftp();
  if (!c) return not_built_for(s);
  return sftp_download(limit, *c, path, sink, cancel, progress);
}

Status remote_download_file(RemoteSession& s, const std::vector<std::string>& remote, const std::string& local,
                            const OpFlagRef& cancel, const ByteCallback& progress) {
  QV_TRY(path, remote_path_text(remote));
  // Over SFTP the time comes with the first reads; the other protocols ask for it first.
  SftpClient* sftp = (webdav_conn_of(s) || ftp_session(s)) ? nullptr : s.sftp();
  double remote_ms = 0;
  if (!sftp) {
    QV_TRY(entry, stat_entry(s, remote));
    remote_ms = entry ? entry->mtime : 0;
  }
  QV_CHECK(make_parent_folders(local));
  const std::string part = local + ".zq-part";
  // Never through a link planted at the temporary name, never blocking on a FIFO there.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return err(os_error_text(errno));
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    const int e = errno ? errno : EINVAL;
    fd.reset();
    return err(os_error_text(S_ISREG(sb.st_mode) ? e : EINVAL));
  }
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  auto sink = [&](const char* data, std::size_t n) -> int {
    while (n > 0) {
      ssize_t w = ::write(fd.get(), data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return 0;
  };
  std::optional<SftpAttrs> attrs;
  auto st = sftp ? sftp_download(std::nullopt, *sftp, path, sink, cancel, progress, &attrs)
                 : download_to_writer(std::nullopt, s, path, sink, cancel, progress);
  if (attrs) remote_ms = entry_from_attrs({}, *attrs, false).mtime;
  if (st.ok() && ::close(fd.release()) != 0) st = err(os_error_text(errno));
  fd.reset();
  if (!st.ok()) {
    ::unlink(part.c_str());
    return st;
  }
  // One rename replaces the target, so there is no moment without it; a folder there
  // makes the rename fail and the complete temporary stays.
  if (::rename(part.c_str(), local.c_str()) != 0) return err(os_error_text(errno));
  if (remote_ms > 0) {
    const double secs = std::trunc(remote_ms / 1000.0);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = secs >= 9.223372036854775e18 ? std::numeric_limits<time_t>::max() : static_cast<time_t>(secs);
    times[1].tv_nsec = 0;
    (void)::utimensat(AT_FDCWD, local.c_str(), times, 0);
  }
  return {};
}

Status upload_from_file(const std::string& local, const std::vector<std::string>& remote, RemoteSession& s,
                        const OpFlagRef& cancel, const ByteCallback& progress) {
  if (remote.empty()) return err("Invalid path");
  // The whole path is checked before any folder is made, so a bad name further on
  // leaves no folders behind.
  QV_TRY(path, remote_path_text(remote));
  const bool sftp = !webdav_conn_of(s) && !ftp_session(s);
  // Over SFTP the folders are looked at only when the server has no parent for the file:
  // the copy engine makes them first, so most files cost no round trip per folder level.
  if (remote.size() > 1 && !sftp) QV_CHECK(ensure_remote_folder(s, {remote.begin(), remote.end() - 1}));
  struct stat sb {};
  if (::stat(local.c_str(), &sb) != 0) return err(os_error_text(errno));
  const std::int64_t mtime = sb.st_mtim.tv_sec > 0 ? sb.st_mtim.tv_sec : 0;
  if (auto dav = webdav_conn_of(s))
    return webdav_upload_from(dav, local, path, static_cast<std::uint64_t>(mtime), cancel, progress);
  if (auto f = ftp_session(s)) return ftp_upload(f, local, path, cancel, progress, mtime);
  SftpClient* c = s.sftp();
  if (!c) return not_built_for(s);
  bool no_parent = false;
  Status st = sftp_upload(local, path, *c, cancel, progress, mtime, remote.size() > 1 ? &no_parent : nullptr);
  if (st.ok() || !no_parent) return st;
  QV_CHECK(ensure_remote_folder(s, {remote.begin(), remote.end() - 1}));
  return sftp_upload(local, path, *c, cancel, progress, mtime);
}

Status ensure_remote_folder(RemoteSession& s, const std::vector<std::string>& components) {
  for (std::size_t k = 1; k <= components.size(); ++k) {
    const std::vector<std::string> prefix(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(k));
    QV_TRY(path, remote_path_text(prefix));
    QV_TRY(entry, stat_entry(s, prefix));
    if (entry) {
      if (entry->is_dir) continue;
      return err("\"" + components[k - 1] + "\" exists and is a file");
    }
    if (auto dav = webdav_conn_of(s)) {
      QV_CHECK(webdav_mkdir_task(dav, path));
      continue;
    }
    if (auto f = ftp_session(s)) {
      QV_CHECK(ftp_mkdir(f, path));
      continue;
    }
    SftpClient* c = s.sftp();
    if (!c) return not_built_for(s);
    sftp::Writer w;
    w.str(path).u32(0);
    QV_CHECK(expect_ok(c->request(sftp::kMkdir, w.bytes())));
  }
  return {};
}

Status remote_rename_entry(RemoteSession& s, const std::vector<std::string>& from, const std::vector<std::string>& to) {
  QV_TRY(old_path, remote_path_text(from));
  QV_TRY(new_path, remote_path_text(to));
  if (from.empty() || to.empty()) return err("Invalid path");
  if (auto dav = webdav_conn_of(s)) return webdav_rename_task(dav, old_path, new_path);
  if (auto f = ftp_session(s)) return ftp_rename(f, old_path, new_path);
  SftpClient* c = s.sftp();
  if (!c) return not_built_for(s);
  sftp::Writer w;
  w.str(old_path).str(new_path);
  return expect_ok(c->request(sftp::kRename, w.bytes()));
}

Status remote_remove_entry(RemoteSession& s, const std::vector<std::string>& components) {
  if (components.empty()) return err("Refusing to delete the root of the server");
  QV_TRY(path, remote_path_text(components));
  if (auto dav = webdav_conn_of(s)) return webdav_remove_task(dav, path);
  if (auto f = ftp_session(s)) return ftp_remove(f, path);
  SftpClient* c = s.sftp();
  if (!c) return not_built_for(s);
  bool missing = false;
  QV_TRY(top, stat_path(*c, sftp::kLstat, path, missing));
  if (!top.is_dir()) return expect_ok(c->request(sftp::kRemove, path_body(path)));
  // An explicit stack: a folder's RMDIR lies under the work of its subfolders, and
  // each folder is read whole and closed before anything in it is removed.
  std::vector<std::pair<std::string, bool>> stack{{path, false}};
  while (!stack.empty()) {
    auto [folder, contents_done] = std::move(stack.back());
    stack.pop_back();
    if (contents_done) {
      QV_CHECK(expect_ok(c->request(sftp::kRmdir, path_body(folder))));
      continue;
    }
    stack.emplace_back(folder, true);
    QV_TRY(listing, read_sftp_folder(*c, folder, true));
    std::string base = folder;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (auto& n : listing) {
      if (n.name == "." || n.name == "..") continue;
      std::string child = base + "/" + n.name;
      if (n.attrs.is_dir())
        stack.emplace_back(std::move(child), false);
      else
        QV_CHECK(expect_ok(c->request(sftp::kRemove, path_body(child))));
    }
  }
  return {};
}

}  // namespace qv
