#include "archive_cmds/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/fileio.hpp"
#include "fs/folders.hpp"

namespace qv {

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kInput = 32 << 10;
constexpr const char* kCannotExtract = "Cannot extract entry";

// Separate from the copies' counter: the two kinds of temporaries never share a name.
std::atomic<std::uint64_t> g_extractions{0};

// A failed step: an errno, or a text of our own.
struct Failure {
  int errnum = 0;
  const char* text = nullptr;
  std::string answer() const { return text ? std::string(text) : io_error_text(errnum); }
};

// Reads at most `left` more bytes of the ZIP file, retrying interrupted reads; the
// file's end shows as a short count.
ssize_t read_limited(int fd, char* buf, size_t want, std::uint64_t& left) {
  want = static_cast<size_t>(std::min<std::uint64_t>(want, left));
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  left -= got;
  return static_cast<ssize_t>(got);
}

// Fills the output buffer from the entry: a stored entry is its csize bytes, a Deflate
// entry is inflated raw (no zlib or gzip wrapper) from them.
class EntryStream {
 public:
  EntryStream(int fd, std::uint64_t csize, bool deflate) : fd_(fd), left_(csize), deflate_(deflate) {
    if (deflate_) {
      in_.resize(kInput);
      ok_ = inflateInit2(&zs_, -15) == Z_OK;
    }
  }
  ~EntryStream() {
    if (deflate_ && ok_) inflateEnd(&zs_);
  }
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  // Bytes placed in buf (0 at the end of the entry), or the failure.
  Result<size_t> fill(char* buf, size_t size, Failure& failure) {
    if (!deflate_) return fill_stored(buf, size, failure);
    return fill_inflated(buf, size, failure);
  }

 private:
  Result<size_t> fill_stored(char* buf, size_t size, Failure& failure) {
    const std::uint64_t wanted = std::min<std::uint64_t>(size, left_);
    ssize_t n = read_limited(fd_, buf, size, left_);
    if (n < 0) {
      failure = {errno, nullptr};
      return err("");
    }
    // A stored entry the file ends inside is damaged: nothing of it is kept.
    if (static_cast<std::uint64_t>(n) < wanted) {
      failure = {0, kCannotExtract};
      return err("");
    }
    return static_cast<size_t>(n);
  }

  Result<size_t> fill_inflated(char* buf, size_t size, Failure& failure) {
    if (!ok_) {
      failure = {0, kCannotExtract};
      return err("");
    }
    if (ended_) return size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(size);
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0 && !input_done_) {
        ssize_t n = left_ == 0 ? 0 : read_limited(fd_, in_.data(), in_.size(), left_);
        if (n < 0) {
          failure = {errno, nullptr};
          return err("");
        }
        if (n == 0 || left_ == 0) input_done_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(n);
      }
      const int r = inflate(&zs_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_MEM_ERROR || r == Z_STREAM_ERROR) {
        failure = {0, kCannotExtract};  // a corrupt stream, or no memory for the decoder
        return err("");
      }
      // Output room is left, so inflate wanted more input than the entry has.
      if (zs_.avail_in == 0 && input_done_ && zs_.avail_out > 0) {
        failure = {0, "incomplete deflate stream"};
        return err("");
      }
    }
    return size - zs_.avail_out;
  }

  int fd_;
  std::uint64_t left_;
  bool deflate_;
  bool ok_ = true;
  bool ended_ = false;
  bool input_done_ = false;
  std::vector<char> in_;
  z_stream zs_{};
};

}  // namespace

Status zip_extract_blocking(const ZipExtractRequest& req) {
  auto zip = open_regular_read(req.zip);
  if (!zip) return err(zip.error());
  if (req.offset > static_cast<std::uint64_t>(INT64_MAX) ||
      ::lseek(zip->get(), static_cast<off_t>(req.offset), SEEK_SET) < 0)
    return err(io_error_text(req.offset > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno));
  if (req.method != 0 && req.method != 8) return err(kCannotExtract);
  if (auto made = make_folders(parent_folder(req.target)); !made) return err(made.error());

  const std::string temp = part_file_path(req.target, fmt::format("x{}{}", ::getpid(), ++g_extractions));
  // A temporary left by an earlier run of this process id goes; a link at the name is
  // removed, never followed.
  struct stat sb{};
  if (::lstat(temp.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) (void)::unlink(temp.c_str());
  int create_err = 0;
  UniqueFd out = create_exclusive_raw(temp, create_err);
  if (!out) return err(io_error_text(create_err ? create_err : EEXIST));

  auto give_up = [&](const std::string& answer) -> Status {
    out.reset();
    (void)::unlink(temp.c_str());
    return err(answer);
  };

  EntryStream entry(zip->get(), req.csize, req.method == 8);
  std::vector<char> buf(kChunk, 0);
  if (req.cancel && req.cancel->get()) return give_up("Cancelled");
  for (;;) {
    Failure failure;
    auto got = entry.fill(buf.data(), buf.size(), failure);
    if (!got) return give_up(failure.answer());
    if (*got == 0) break;
    if (auto w = write_all(out.get(), buf.data(), *got); !w) return give_up(w.error());
    if (req.progress) req.progress->send_text(std::to_string(*got));
    if (req.cancel && req.cancel->get()) return give_up("Cancelled");
  }
  (void)sync_file(out.get());
  (void)set_mtime_only_ms(out.get(), req.mtime);
  out.reset();
  if (::rename(temp.c_str(), req.target.c_str()) != 0) return give_up(io_error_text(errno));
  return {};
}

}  // namespace qv
