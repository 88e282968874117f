// Testing a foreign archive: every entry streamed through its check in one pass over one
// listing, holding one buffer whatever the entries' sizes.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "readers.hpp"
#include "vexarc/progress.hpp"

namespace vexarc {

namespace {

constexpr std::size_t kStep = 262144;

// Reads `size` bytes of an entry; their CRC-32, or the error wording an early end.
ArcResult<std::uint32_t> stream_through(ByteReader& in, std::uint64_t size, std::vector<std::uint8_t>& buf,
                                        const char* context, const char* eof_text) {
  auto& prog = archive_progress();
  std::uint32_t crc = 0;
  while (size > 0) {
    auto k = in.read(buf.data(), std::size_t(std::min<std::uint64_t>(size, buf.size())));
    if (!k && k.error().kind == IoKind::Interrupted) continue;
    if (!k) return archive_io_error(k.error(), context);
    if (*k == 0) return ArchiveError{ErrorKind::Damaged, eof_text};
    crc = crc32_update(crc, buf.data(), *k);
    prog.done.fetch_add(*k, std::memory_order_relaxed);
    size -= *k;
  }
  return crc;
}

// Reads a stream to its end, so that the checks made only there run (the gzip trailer).
ArcStatus drain(ByteReader& in, std::vector<std::uint8_t>& buf) {
  for (;;) {
    auto k = in.read(buf.data(), buf.size());
    if (!k && k.error().kind == IoKind::Interrupted) continue;
    if (!k) return archive_io_error(k.error(), "Decompressing the file");
    if (*k == 0) return {};
    archive_progress().done.fetch_add(*k, std::memory_order_relaxed);
  }
}

ArcStatus test_zip(const std::string& path, const std::vector<ForeignEntry>& entries, std::vector<std::uint8_t>& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return archive_io_error(IoError::os(errno), "Opening the archive");
  Fd file(fd);
  for (const auto& e : entries) {
    if (e.is_dir || e.is_link) continue;
    if (archive_progress().cancelled()) return cancelled_error();
    auto zr = zip_open_entry(e, fd);
    if (!zr) return zr.error();
    auto crc = stream_through(zr->reader(), e.size, buf, "Decompressing the file",
                              "Unexpected end of the compressed data (the file is truncated).");
    if (!crc) return crc.error();
    if (zr->inflate && !zr->inflate->ended()) {
      std::uint8_t extra;
      auto k = zr->inflate->read(&extra, 1);
      if (!k || *k != 0)
        return ArchiveError{ErrorKind::Damaged,
                            fmt::format("'{}' holds more data than the ZIP index states: the archive is damaged.", e.name)};
    }
    if (*crc != e.crc)
      return ArchiveError{ErrorKind::Damaged, fmt::format("CRC mismatch in '{}': the archive is damaged.", e.name)};
  }
  return {};
}

}  // namespace

ArcStatus test_foreign_archive(const std::string& path) {
  ForeignKind kind = detect_foreign_kind(path);
  std::vector<std::uint8_t> buf(kStep);
  if (kind == ForeignKind::Zip) {
    auto entries = zip_read_index(path);
    if (!entries) return entries.error();
    return test_zip(path, *entries, buf);
  }
  if (kind == ForeignKind::None || kind == ForeignKind::Gzip) {
    // Words a refusal or a file too short to be one; cheap, as neither reads the data.
    auto idx = foreign_archive_run(path);
    if (!idx) return idx.error();
    if (kind == ForeignKind::None) return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return archive_io_error(IoError::os(errno), "Opening the archive");
  Fd file(fd);
  FdReader fr(fd);
  BufReader br(fr);
  if (kind == ForeignKind::Gzip) {
    GzipReader gz(br);
    return drain(gz, buf);
  }
  std::unique_ptr<GzipReader> gz;
  std::unique_ptr<BufReader> gzb;
  ByteReader* in = &br;
  if (kind == ForeignKind::TarGz) {
    gz = std::make_unique<GzipReader>(br);
    gzb = std::make_unique<BufReader>(*gz);
    in = gzb.get();
  }
  TarReader tr(*in);
  struct TarData : ByteReader {
    TarReader& t;
    explicit TarData(TarReader& x) : t(x) {}
    IoResult<std::size_t> read(std::uint8_t* b, std::size_t n) override { return t.read_data(b, n); }
  } data(tr);
  for (;;) {
    auto next = tr.next();
    if (!next) return next.error();
    if (!*next) break;
    if (archive_progress().cancelled()) return cancelled_error();
    const ForeignEntry& e = **next;
    if (e.is_dir || e.is_link) continue;
    // TAR members carry no checksum of their own: reading each to its end finds a
    // truncated archive, and in a TAR.GZ feeds the gzip trailer's check.
    if (auto s = stream_through(data, e.size, buf, "Reading the archive", "Unexpected end of the TAR archive (truncated?).");
        !s)
      return s.error();
  }
  if (gzb) return drain(*gzb, buf);
  return {};
}

}  // namespace vexarc
