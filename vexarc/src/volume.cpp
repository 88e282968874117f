#include "volume.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vexarc/progress.hpp"

namespace vexarc {

namespace {

// The trailer a self-extracting archive ends with: tag, a fixed word, offset, length and end
// of the archive inside the file, then a CRC-32 of the 36 bytes before it.
constexpr char kSfxTag[8] = {'V', 'E', 'X', 'A', 'R', 'C', 'S', 'F'};
constexpr std::uint32_t kSfxTrailerWord = 344;
constexpr std::size_t kSfxTrailerSize = 40;
constexpr std::size_t kSfxCrcOffset = 36;
constexpr std::size_t kSfxOffsetAt = 12, kSfxLengthAt = 20;
// Volumes 2..100 are named .v01 .. .v99; later ones take the plain number.
constexpr std::uint32_t kLastTwoDigitVolume = 100;
// Smaller volumes would only multiply files: the size a volume is never cut below.
constexpr std::uint64_t kMinVolumeSize = 65536;
// The archive header's first bytes: the magic, then the flags byte at kFlagsAt.
constexpr std::uint8_t kMagic[8] = {0x89, 'V', 'E', 'X', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kHeaderProbe = 12, kFlagsAt = 9;
constexpr std::uint8_t kFlagVolumes = 8;

std::string stem_of(const std::string& path, std::string* parent) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {  // no final component: the whole text serves as the stem
    *parent = "";
    return path;
  }
  *parent = dir;
  if (name == "..") return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string volume_path(const std::string& path, std::uint32_t n) {
  if (n <= 1) return path;
  std::string parent;
  std::string stem = stem_of(path, &parent);
  if (n <= kLastTwoDigitVolume) return fmt::format("{}{}.v{:02}", parent, stem, n - 1);
  return fmt::format("{}{}.{}", parent, stem, n - 1);
}

std::string spill_file_path(const std::string& archive, std::uint64_t n) { return fmt::format("{}.part{}.tmp", archive, n); }

std::vector<std::uint8_t> make_sfx_trailer(std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> t;
  t.insert(t.end(), kSfxTag, kSfxTag + sizeof kSfxTag);
  put_u32(t, kSfxTrailerWord);
  put_u64(t, offset);
  put_u64(t, length);
  put_u64(t, offset + length);
  put_u32(t, crc32_update(0, t.data(), kSfxCrcOffset));
  return t;
}

IoResult<VolumeReader> locate_archive(const std::string& path) {
  VolumeReader r;
  r.path = path;
  bool found = false;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      Fd f(fd);
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) >= kSfxTrailerSize) {
        std::uint64_t size = std::uint64_t(st.st_size);
        std::uint8_t t[kSfxTrailerSize];
        if (::pread(fd, t, kSfxTrailerSize, off_t(size - kSfxTrailerSize)) == ssize_t(kSfxTrailerSize) &&
            std::memcmp(t, kSfxTag, sizeof kSfxTag) == 0 && get_u32(t + sizeof kSfxTag) == kSfxTrailerWord &&
            crc32_update(0, t, kSfxCrcOffset) == get_u32(t + kSfxCrcOffset)) {
          std::uint64_t off = get_u64(t + kSfxOffsetAt), len = get_u64(t + kSfxLengthAt);
          if (off + len >= off && off + len <= size - kSfxTrailerSize) {
            r.offset = off;
            r.length = len;
            found = true;
          }
        }
      }
    }
  }
  if (!found) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return IoError::os(errno);
    r.offset = 0;
    r.length = std::uint64_t(st.st_size);
  }
  r.total = r.length;
  r.count = 1;
  if (auto s = r.open_volume(1); !s) return s.error();
  std::uint32_t last = 1;
  for (std::uint32_t n = 2; n <= kMaxVolumes; n++) {
    struct stat st;
    if (::stat(volume_path(path, n).c_str(), &st) != 0 || st.st_size == 0) break;
    r.total += std::uint64_t(st.st_size);
    last = n;
  }
  if (last >= 2) {
    r.count = last;
    r.volume_size_ = r.length;
  }
  return r;
}

IoStatus VolumeReader::open_volume(std::uint32_t n) {
  std::string p = volume_path(path, n);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (n == 1) return IoError::os(errno);
    return IoError::make(IoKind::NotFound, fmt::format("The archive continues in '{}', which is missing.", p));
  }
  Fd f(fd);
  if (n == 1) {
    if (offset != 0 && ::lseek(fd, off_t(offset), SEEK_SET) < 0) return IoError::os(errno);
    remaining_ = length;
  } else {
    struct stat st;
    remaining_ = ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
  }
  fd_ = std::move(f);
  current_ = n;
  read_in_volume_ = 0;
  return {};
}

IoResult<std::size_t> VolumeReader::read(std::uint8_t* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  for (;;) {
    if (fd_ && remaining_ > 0) {
      std::size_t want = std::size_t(std::min<std::uint64_t>(n, remaining_));
      ssize_t k;
      do k = ::read(fd_.get(), buf, want);
      while (k < 0 && errno == EINTR);
      if (k < 0) return IoError::os(errno);
      if (k > 0) {
        remaining_ -= std::uint64_t(k);
        read_in_volume_ += std::uint64_t(k);
        (progress_ ? *progress_ : archive_progress()).done.fetch_add(std::uint64_t(k), std::memory_order_relaxed);
        return std::size_t(k);
      }
      remaining_ = 0;
    }
    fd_.reset();
    if (volume_size_ == 0 || read_in_volume_ < volume_size_ || current_ + 1 > kMaxVolumes || current_ == 0)
      return std::size_t{0};
    if (auto s = open_volume(current_ + 1); !s) return s.error();
  }
}

IoResult<Fd> create_temporary(const std::string& path) {
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    struct stat st;
    // Only a plain file left by an earlier, interrupted run is taken away; a link or
    // anything else at the temporary name is an error, never followed.
    if (err == EEXIST && attempt == 0 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::unlink(path.c_str()) == 0)
      continue;
    return IoError::os(err);
  }
  return IoError::os(EEXIST);
}

IoResult<VolumeWriter> VolumeWriter::create(const std::string& out_path, std::optional<std::uint64_t> volume_size) {
  VolumeWriter w;
  w.out_ = out_path;
  if (volume_size) {
    w.volumes_ = true;
    w.volume_size_ = std::max<std::uint64_t>(*volume_size, kMinVolumeSize);
  }
  if (auto s = w.open_next(); !s) return s.error();
  return w;
}

IoStatus VolumeWriter::open_next() {
  std::uint32_t n = current_ + 1;
  std::string tmp = volume_path(out_, n) + ".tmp";
  auto fd = create_temporary(tmp);
  if (!fd) return fd.error();
  temps_.push_back(tmp);
  fd_ = std::move(*fd);
  current_ = n;
  in_volume_ = 0;
  return {};
}

static IoStatus sync_fd(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  // A failed fsync means the data may not be on disk: the archive is not reported as written.
  if (r != 0) return IoError::os(errno);
  return {};
}

IoStatus VolumeWriter::write(const std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    if (!fd_) return IoError::other("the archive file was closed too early");
    std::size_t k = n;
    if (volumes_) k = std::size_t(std::min<std::uint64_t>(n, volume_size_ - in_volume_));
    if (auto s = FdWriter(fd_.get()).write(buf, k); !s) return s;
    buf += k;
    n -= k;
    in_volume_ += k;
    if (volumes_ && in_volume_ == volume_size_) {
      if (auto s = sync_fd(fd_.get()); !s) return s;
      fd_.reset();
      if (current_ >= kMaxVolumes) return IoError::other("too many volumes");
      if (auto s = open_next(); !s) return s;
    }
  }
  return {};
}

namespace {
// The archive being replaced was itself cut into volumes when its header announces a
// volume size; only then do the numbered files beside it belong to it.
bool was_multi_volume(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  Fd f(fd);
  std::uint8_t h[kHeaderProbe];
  if (::pread(fd, h, kHeaderProbe, 0) != ssize_t(kHeaderProbe)) return false;
  return std::memcmp(h, kMagic, sizeof kMagic) == 0 && (h[kFlagsAt] & kFlagVolumes) != 0;
}
}  // namespace

IoResult<std::uint32_t> VolumeWriter::finish() {
  if (fd_) {
    if (auto s = sync_fd(fd_.get()); !s) return s.error();
    fd_.reset();
  }
  std::uint32_t count = std::uint32_t(temps_.size());
  bool old_multi = was_multi_volume(out_);
  for (std::uint32_t b = 1; b <= count; b++) {
    // One rename replaces the old file atomically: it is never removed first.
    if (::rename(temps_[b - 1].c_str(), volume_path(out_, b).c_str()) != 0) return IoError::os(errno);
    temps_[b - 1].clear();
  }
  if (old_multi) {
    for (std::uint32_t n = count + 1; n <= kMaxVolumes; n++) {
      std::string p = volume_path(out_, n);
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
      ::unlink(p.c_str());
    }
  }
  temps_.clear();
  return count;
}

VolumeWriter::~VolumeWriter() {
  fd_.reset();
  for (auto& t : temps_)
    if (!t.empty()) ::unlink(t.c_str());
}

}  // namespace vexarc
