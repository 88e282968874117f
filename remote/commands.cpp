// The chunked remote write: raw chunks staged in a private local file, uploaded when the
// last one has arrived.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "app/args.hpp"
#include "app/errors.hpp"
#include "app/fd.hpp"
#include "app/pool.hpp"
#include "app/router/handlers.hpp"
#include "fs/chunk_header.hpp"
#include "remote/file_ops.hpp"
#include "remote/staging.hpp"

namespace qv {

namespace {

// Filled from the JSON in the x-tb header: id picks the session, path gives the remote components,
// tag names the staging file, append says the chunk continues one already stored, last says the
// upload follows it, and mtime is in milliseconds.
struct RemoteWriteHdr {
  std::uint32_t id = 0;
  std::vector<std::string> path;
  std::string tag;
  bool append = false;
  bool last = false;
  double mtime = 0;
};

// Never through a link at the staging name; a first chunk makes the file afresh, so
// nothing left or planted there receives the data.
Status store_chunk(const std::string& staged, bool append, const Bytes& chunk, double mtime_ms, bool last) {
  // O_NONBLOCK keeps the open from hanging on a FIFO left at the name, and O_NOFOLLOW makes the
  // open fail on a symbolic link.
  int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (append) {
    flags |= O_APPEND | O_CREAT;
  } else {
    ::unlink(staged.c_str());
    flags |= O_CREAT | O_EXCL;
  }
  UniqueFd fd(::open(staged.c_str(), flags, 0600));
  if (!fd) return err(os_error_text(errno));
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return err(os_error_text(errno));
  // A FIFO or device that got through the open is refused here with the EINVAL text.
  if (!S_ISREG(sb.st_mode)) return err(os_error_text(EINVAL));
  const std::uint8_t* p = chunk.data();
  std::size_t left = chunk.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    // An interrupted write is retried, and a partial write moves p forward, so the loop ends only
    // when every byte is written or on a real error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The time is stamped only with the last chunk, because each later append would move the
  // modification time again. For example, 5999 ms truncates to 5 s, and the access time is left
  // alone through UTIME_OMIT.
  if (last && mtime_ms > 0) {
    const double secs = std::trunc(mtime_ms / 1000.0);
    struct timespec t[2];
    t[0].tv_sec = 0;
    t[0].tv_nsec = UTIME_OMIT;
    // Values at or past the top of a 64-bit time_t take its maximum instead of overflowing the
    // cast.
    t[1].tv_sec = secs >= 9.223372036854775e18 ? std::numeric_limits<time_t>::max() : static_cast<time_t>(secs);
    t[1].tv_nsec = 0;
    (void)::futimens(fd.get(), t);
  }
  // The descriptor is released before closing, so UniqueFd does not close it a second time, and a
  // failing close is reported as a failed store.
  if (::close(fd.release()) != 0) return err(os_error_text(errno));
  return {};
}

}  // namespace

Answer cmd_remote_write(AppState& st, const CommandCall& call) {
  if (!call.body) return Answer::error("Expected raw bytes");
  const std::string* value = call.header("x-tb");
  if (!value) return Answer::error("Missing x-tb header");
  RemoteWriteHdr h;
  QV_CHECK(read_chunk_header(*value, "RemoteWriteHdr",
                             {{"id", [&](const Json& j) { return header_u32(j, h.id); }},
                              {"path", [&](const Json& j) { return header_texts(j, h.path); }},
                              {"tag", [&](const Json& j) { return header_text(j, h.tag); }},
                              {"append", [&](const Json& j) { return header_flag(j, h.append); }},
                              {"last", [&](const Json& j) { return header_flag(j, h.last); }},
                              {"mtime", [&](const Json& j) { return header_number(j, h.mtime); }}}));
  QV_TRY(staged, upload_staging_path(h.tag));
  const Bytes& chunk = *call.body;
  QV_CHECK(run_blocking_task([&] { return store_chunk(staged, h.append, chunk, h.mtime, h.last); }));
  // After a chunk that is not the last, the staged file stays in place for the next one.
  if (!h.last) return Answer::null();
  auto s = get_session(st, h.id);
  if (!s) {
    ::unlink(staged.c_str());
    return Answer::error(s.error());
  }
  // Its own flag, in no registry: the upload of a chunked write cannot be cancelled.
  auto own = std::make_shared<OpFlag>();
  Status up = upload_from_file(staged, h.path, **s, own, [](std::uint64_t) {});
  ::unlink(staged.c_str());
  if (!up) return Answer::error(up.error());
  return Answer::null();
}

// Removes the staged file for the tag without checking whether one existed, and always answers
// null.
Answer cmd_remote_abort_write(AppState&, const CommandCall& call) {
  Args a(call);
  QV_TRY(tag, a.text("tag"));
  QV_TRY(staged, upload_staging_path(tag));
  ::unlink(staged.c_str());
  return Answer::null();
}

}  // namespace qv
