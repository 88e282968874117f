// Extraction of ZIP, TAR, TAR.GZ and GZIP files with the rules of own-format extraction,
// and reading one foreign entry into memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reader.hpp"
#include "readers.hpp"
#include "safe_fs.hpp"

namespace vexarc {

namespace {

// A folder's sanitized path components and stored modification time, kept until every entry has
// been written, because creating files inside a folder updates its own time.
struct FolderTime {
  std::vector<std::string> comps;
  std::int64_t mtime;
};

// State shared by one extraction run. A null `sel` means every entry is extracted; `created`
// counts the folders and files prepared so far and is what `early_stop` compares against the
// selection.
struct Run {
  const OpenOptions& o;
  const ExtractSelection* sel;
  ExtractTarget& target;
  // Filled in archive order by `prepare_foreign_target` and applied in reverse once all entries
  // are done.
  std::vector<FolderTime> folders;
  std::size_t created = 0;
};

// With no selection every entry counts; otherwise the name must match a selected name exactly.
bool selected(const Run& r, const ForeignEntry& e) { return !r.sel || r.sel->names.count(e.name) > 0; }

// The prefix is removed only when the name starts with it, ignoring case, and is strictly longer.
// With strip "a/", "A/b" becomes "b", while "a/" itself is kept whole so it never becomes an empty
// name.
std::string stripped(const Run& r, const std::string& name) {
  if (r.sel && !r.sel->strip.empty() && name.size() > r.sel->strip.size() &&
      ::strncasecmp(name.c_str(), r.sel->strip.c_str(), r.sel->strip.size()) == 0)
    return name.substr(r.sel->strip.size());
  return name;
}

// Creates the folder or output file of one entry; nothing (after a warning) when skipped.
std::optional<ExtractTarget::Output> prepare_foreign_target(Run& r, const ForeignEntry& e) {
  bool sel = selected(r, e);
  // Names are sanitized before the selection test, so an unsafe name is warned about only when it
  // was asked for; unselected entries are dropped silently.
  auto comps = sanitize_entry_name(stripped(r, e.name));
  if (!comps) {
    if (sel) warn(r.o, fmt::format("Skipping unsafe entry '{}': {}", e.name, comps.error()));
    return std::nullopt;
  }
  if (!sel) return std::nullopt;
  if (e.is_link) {
    warn(r.o, fmt::format("Skipping the link '{}': links are not created when extracting.", e.name));
    return std::nullopt;
  }
  if (e.is_dir) {
    // The whole path is walked with creation on, so a folder entry creates any missing parents as
    // well.
    auto d = r.target.walk(*comps, comps->size(), true);
    if (!d) {
      if (d.error().link) warn(r.o, fmt::format("Skipping '{}': {}", e.name, d.error().text));
      else warn(r.o, fmt::format("Cannot create folder '{}': {}", d.error().path, d.error().text));
      return std::nullopt;
    }
    // Folders count toward `created`, so a selection that names folders can also end the run
    // early.
    r.folders.push_back({*comps, e.mtime});
    r.created++;
    return std::nullopt;
  }
  // A returned output must end in either `finish` or `discard`; every error path below takes one
  // of them.
  auto out = r.target.create_file(*comps, e.name, r.o.overwrite_mode, true);
  if (!out) {
    // The own-format wording of a link on the path differs: "Skipping '{}': {}".
    std::string w = out.error();
    std::string prefix = "'" + e.name + "': '";
    // Rewrites a symbolic-link refusal into the own-format wording. For entry "x", "'x': 'd' is a
    // symbolic link…" becomes "Skipping 'x': 'd' is a symbolic link…", because cutting one
    // character short of the prefix keeps the opening quote of the rest.
    if (w.rfind(prefix, 0) == 0 && w.find("' is a symbolic link") != std::string::npos)
      w = "Skipping '" + e.name + "': " + w.substr(prefix.size() - 1);
    warn(r.o, w);
    return std::nullopt;
  }
  r.created++;
  return std::move(*out);
}

// Buffered writer over an output's descriptor. It does not own the descriptor, which stays with
// the `Output`.
class OutFile {
 public:
  // `buf_` is declared after `fw_`, so `fw_` is already built when `buf_` takes a reference to it.
  explicit OutFile(int fd) : fw_(fd), buf_(fw_) {}
  IoStatus write(const std::uint8_t* p, std::size_t n) { return buf_.write(p, n); }
  IoStatus flush() { return buf_.flush(); }

 private:
  FdWriter fw_;
  BufWriter buf_;
};

// The file is counted as done only after a successful commit, which stores the entry's time and
// mode.
ArcStatus finish(Run& r, ExtractTarget::Output& out, const ForeignEntry& e) {
  if (auto s = r.target.commit(out, e.mtime, e.mode, true, true); !s)
    return ArchiveError{ErrorKind::Failed, fmt::format("Write error on '{}': {}", out.path, s.error().text())};
  archive_progress().files_done.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// Copies `size` bytes of an entry's reader into the output; `eof_text` words an early end.
ArcStatus copy_entry(Run& r, ByteReader& in, ExtractTarget::Output& out, std::uint64_t size, const char* context,
                     const char* eof_text, bool count_done, std::uint32_t* crc) {
  // Callers must call `flush` before `finish`, since bytes can still sit in this buffer.
  OutFile of(out.fd.get());
  std::vector<std::uint8_t> buf(262144);
  auto& prog = archive_progress();
  while (size > 0) {
    // Never asks for more than the declared size still missing, so a reader cannot hand over bytes
    // past the entry's end.
    std::size_t want = std::size_t(std::min<std::uint64_t>(size, buf.size()));
    auto k = in.read(buf.data(), want);
    // An interrupted read is retried. Every other failure discards the partly written output, so
    // no truncated file is left on disk.
    if (!k && k.error().kind == IoKind::Interrupted) continue;
    if (!k) {
      r.target.discard(out);
      return archive_io_error(k.error(), context);
    }
    if (*k == 0) {
      r.target.discard(out);
      return ArchiveError{ErrorKind::Damaged, eof_text};
    }
    // The CRC covers exactly the bytes written; `crc` is null when the format has no per-entry
    // checksum.
    if (crc) *crc = crc32_update(*crc, buf.data(), *k);
    // When `count_done` is false, this loop adds nothing to the progress counter.
    if (count_done) prog.done.fetch_add(*k, std::memory_order_relaxed);
    if (auto s = of.write(buf.data(), *k); !s) {
      r.target.discard(out);
      return ArchiveError{ErrorKind::Failed, fmt::format("Write error: {}", s.error().text())};
    }
    size -= *k;
  }
  if (auto s = of.flush(); !s) {
    r.target.discard(out);
    return ArchiveError{ErrorKind::Failed, fmt::format("Write error on '{}': {}", out.path, s.error().text())};
  }
  return {};
}

// With a selection of two names, the loop stops as soon as two entries have been prepared, instead
// of reading the rest of the archive.
bool early_stop(const Run& r) { return r.sel && r.created >= r.sel->names.size(); }

}  // namespace

ArcStatus extract_foreign_archive(const OpenOptions& o, const ExtractSelection* sel) {
  // The index is read first, so damaged or refused archives (overlapping ZIP entries, for one)
  // fail before any folder or file is created.
  auto idx = foreign_archive_run(o.archive_path);
  if (!idx) return idx.error();
  const std::string dest = o.destination.value_or(".");
  struct stat st;
  // A missing destination passes this check and is left to `ExtractTarget::open`; only an existing
  // non-folder is refused.
  if (::stat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return ArchiveError{ErrorKind::Failed, fmt::format("Destination '{}' is not a folder.", dest)};
  auto target = ExtractTarget::open(dest);
  if (!target) return target.error();
  auto& prog = archive_progress();
  prog.files_done.store(0, std::memory_order_relaxed);
  prog.done.store(0, std::memory_order_relaxed);
  std::uint64_t total = 0;
  // The total counts only the selected regular files, so folders and links add nothing to
  // progress.
  for (auto& e : idx->entries)
    if (!e.is_dir && !e.is_link && (!sel || sel->names.count(e.name))) total += e.size;
  // Kept at 1 when nothing is selected or all sizes are zero, so the total is never 0.
  prog.total.store(total ? total : 1, std::memory_order_relaxed);
  Run r{o, sel, *target, {}, 0};

  int fd = ::open(o.archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return archive_io_error(IoError::os(errno), "Opening the archive");
  Fd file(fd);

  // A GZIP file holds a single member, described by the first index entry.
  if (idx->kind == ForeignKind::Gzip) {
    const ForeignEntry& e = idx->entries.front();
    auto out = prepare_foreign_target(r, e);
    if (out) {
      FdReader fr(fd);
      BufReader br(fr);
      GzipReader gz(br);
      OutFile of(out->fd.get());
      std::vector<std::uint8_t> buf(262144);
      // Read until the stream reports its end, not for a fixed size, so the end of the member is
      // reached here.
      for (;;) {
        auto k = gz.read(buf.data(), buf.size());
        if (!k && k.error().kind == IoKind::Interrupted) continue;
        if (!k) {
          r.target.discard(*out);
          return archive_io_error(k.error(), "Decompressing the file");
        }
        if (*k == 0) break;
        if (auto s = of.write(buf.data(), *k); !s) {
          r.target.discard(*out);
          return ArchiveError{ErrorKind::Failed, fmt::format("Write error: {}", s.error().text())};
        }
      }
      if (auto s = of.flush(); !s) {
        r.target.discard(*out);
        return ArchiveError{ErrorKind::Failed, fmt::format("Write error on '{}': {}", out->path, s.error().text())};
      }
      // Progress moves by the indexed size in one step, after the whole stream has been written.
      prog.done.fetch_add(e.size, std::memory_order_relaxed);
      if (auto s = finish(r, *out, e); !s) return s;
    }
  } else if (idx->kind == ForeignKind::Zip) {
    for (auto& e : idx->entries) {
      // Cancellation is checked between entries only, never while an entry is being copied.
      if (prog.cancelled()) return cancelled_error();
      auto out = prepare_foreign_target(r, e);
      if (out) {
        // The output already exists at this point, so a failure to open the entry must discard it.
        auto zr = zip_open_entry(e, fd);
        if (!zr) {
          r.target.discard(*out);
          return zr.error();
        }
        std::uint32_t crc = 0;
        if (auto s = copy_entry(r, zr->reader(), *out, e.size, "Decompressing the file",
                                "Unexpected end of the compressed data (the file is truncated).", true, &crc);
            !s)
          return s;
        // The declared size bounds the output: a Deflate stream that goes on is damage,
        // never more bytes on disk.
        if (zr->inflate && !zr->inflate->ended()) {
          // Asking for one more byte shows whether the Deflate stream really ends at the declared
          // size: an error or any byte counts as damage.
          std::uint8_t extra;
          auto k = zr->inflate->read(&extra, 1);
          if (!k || *k != 0) {
            r.target.discard(*out);
            return ArchiveError{ErrorKind::Damaged,
                                fmt::format("'{}' holds more data than the ZIP index states: the archive is damaged.", e.name)};
          }
        }
        if (crc != e.crc) {
          r.target.discard(*out);
          return ArchiveError{ErrorKind::Damaged,
                              fmt::format("CRC mismatch in '{}': the archive is damaged. The file was not kept.", e.name)};
        }
        if (auto s = finish(r, *out, e); !s) return s;
      }
      // Checked after every entry, including skipped ones.
      if (early_stop(r)) break;
    }
  } else {
    FdReader fr(fd);
    BufReader br(fr);
    std::unique_ptr<GzipReader> gz;
    std::unique_ptr<BufReader> gzb;
    ByteReader* in = &br;
    // Compression is found again from the file itself to decide whether a gzip layer sits under
    // the TAR reader.
    if (detect_foreign_kind(o.archive_path) == ForeignKind::TarGz) {
      gz = std::make_unique<GzipReader>(br);
      gzb = std::make_unique<BufReader>(*gz);
      in = gzb.get();
    }
    TarReader tr(*in);
    for (;;) {
      auto next = tr.next();
      if (!next) return next.error();
      if (!*next) break;
      const ForeignEntry& e = **next;
      if (prog.cancelled()) return cancelled_error();
      auto out = prepare_foreign_target(r, e);
      if (out) {
        struct TarData : ByteReader {
          TarReader& t;
          explicit TarData(TarReader& tr) : t(tr) {}
          IoResult<std::size_t> read(std::uint8_t* b, std::size_t n) override { return t.read_data(b, n); }
        } data(tr);
        // The copy is bounded by both the header's size and what the TAR reader says is left of
        // the member.
        if (auto s = copy_entry(r, data, *out, std::min(e.size, tr.remaining()), "Reading the archive",
                                "Unexpected end of the TAR archive (truncated?).", false, nullptr);
            !s)
          return s;
        if (auto s = finish(r, *out, e); !s) return s;
      }
      if (early_stop(r)) break;
    }
    // TAR members carry no checksum of their own; in a TAR.GZ the gzip trailer covers them
    // all, so the stream is read to its end to have that check made.
    if (gzb && !early_stop(r)) {
      // Skipped after an early stop, so a partial extraction does not read the rest of a TAR.GZ
      // and its trailer is not checked.
      std::vector<std::uint8_t> rest(65536);
      for (;;) {
        auto k = gzb->read(rest.data(), rest.size());
        if (!k && k.error().kind == IoKind::Interrupted) continue;
        if (!k) return archive_io_error(k.error(), "Decompressing the file");
        if (*k == 0) break;
      }
    }
  }
  // Applied in reverse of the order the folders were met.
  for (auto it = r.folders.rbegin(); it != r.folders.rend(); ++it) r.target.set_folder_time(it->comps, it->mtime, true);
  return {};
}

ArcResult<ForeignRead> read_foreign_entry(const std::string& path, const std::string& name, std::uint64_t limit,
                                          ArchiveProgress* progress) {
  // With no progress object given, the global archive progress is updated.
  auto& prog = progress ? *progress : archive_progress();
  auto idx = foreign_archive_run(path);
  if (!idx) return idx.error();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return archive_io_error(IoError::os(errno), "Opening the archive");
  Fd file(fd);
  ForeignRead out;
  // `keep` is the most bytes ever held in memory: the caller's limit, capped at `kForeignReadMax`.
  const std::uint64_t keep = std::min(limit, kForeignReadMax);
  // Used only when the caller's limit is above the cap, meaning the whole entry was wanted but
  // cannot be held.
  auto too_large = [&] {
    return ArchiveError{ErrorKind::Failed,
                        fmt::format("'{}' is larger than {} MiB: too large to read into memory. Extract it instead.", name,
                                    kForeignReadMax >> 20)};
  };
  // Reads up to `size` bytes into `out`. `count` and the CRC cover every byte read, including any
  // that did not fit into `data`.
  auto pull = [&](ByteReader& in, std::uint64_t size, bool until_end = false,
                  const char* eof_text = "Unexpected end of the compressed data (the file is truncated).") -> ArcStatus {
    std::vector<std::uint8_t> buf(262144);
    std::uint64_t remaining = size;
    while (remaining > 0) {
      auto k = in.read(buf.data(), std::size_t(std::min<std::uint64_t>(remaining, buf.size())));
      if (!k && k.error().kind == IoKind::Interrupted) continue;
      if (!k) return archive_io_error(k.error(), "Decompressing the file");
      // With `until_end`, an early end of stream is the normal finish, used for GZIP where the
      // size to read is unbounded.
      if (*k == 0) {
        if (until_end) return {};
        return ArchiveError{ErrorKind::Damaged, eof_text};
      }
      out.crc = crc32_update(out.crc, buf.data(), *k);
      prog.done.fetch_add(*k, std::memory_order_relaxed);
      out.count += *k;
      // With limit 100, the first chunk of up to 262144 bytes gives room 100: 100 bytes are kept,
      // `limited` is set and reading stops. With no limit and the cap passed, the read fails with
      // `too_large` instead.
      std::uint64_t room = keep > out.data.size() ? keep - out.data.size() : 0;
      std::size_t take = std::size_t(std::min<std::uint64_t>(room, *k));
      if (room < *k && limit > keep) return too_large();
      out.data.insert(out.data.end(), buf.begin(), buf.begin() + long(take));
      if (room < *k) {
        out.limited = true;
        return {};
      }
      remaining -= *k;
    }
    return {};
  };
  for (auto& e : idx->entries) {
    if (e.name != name || e.is_dir || e.is_link) continue;
    // Only ZIP entries are read from the index; for the other kinds the loop just ends and the
    // streams below are scanned instead.
    if (idx->kind == ForeignKind::Zip) {
      // Refused before a byte is read when the index already says it will not fit.
      if (e.size > keep && limit > keep) return too_large();
      auto zr = zip_open_entry(e, fd);
      if (!zr) return zr.error();
      if (auto s = pull(zr->reader(), e.size); !s) return s.error();
      // A limited read saw only part of the entry, so its CRC cannot be compared.
      if (!out.limited && out.crc != e.crc)
        return ArchiveError{ErrorKind::Damaged, fmt::format("CRC mismatch in '{}': the archive is damaged.", e.name)};
      return out;
    }
    break;
  }
  FdReader fr(fd);
  BufReader br(fr);
  if (idx->kind == ForeignKind::Gzip) {
    // The GZIP member is read whatever `name` holds.
    GzipReader gz(br);
    // The trailer's check runs when the member ends; read it whole unless limited.
    if (auto s = pull(gz, UINT64_MAX, true); !s) return s.error();
    return out;
  }
  if (idx->kind == ForeignKind::Tar || idx->kind == ForeignKind::TarGz) {
    std::unique_ptr<GzipReader> gz;
    std::unique_ptr<BufReader> gzb;
    ByteReader* in = &br;
    if (idx->kind == ForeignKind::TarGz) {
      gz = std::make_unique<GzipReader>(br);
      gzb = std::make_unique<BufReader>(*gz);
      in = gzb.get();
    }
    TarReader tr(*in);
    for (;;) {
      auto next = tr.next();
      if (!next) return next.error();
      if (!*next) break;
      if (prog.cancelled()) return cancelled_error();
      // The first member with this name that is not a folder is the one read.
      if ((*next)->name != name || (*next)->is_dir) continue;
      // Returns an empty read, with no bytes and `limited` unset.
      if ((*next)->is_link) return out;  // a link carries no data of its own
      // The header's size is known before any data is read, so an oversized member is refused
      // without reading it.
      if ((*next)->size > keep && limit > keep) return too_large();
      struct TarData : ByteReader {
        TarReader& t;
        explicit TarData(TarReader& x) : t(x) {}
        IoResult<std::size_t> read(std::uint8_t* b, std::size_t n) override { return t.read_data(b, n); }
      } data(tr);
      if (auto s = pull(data, (*next)->size, false, "Unexpected end of the TAR archive (truncated?)."); !s)
        return s.error();
      return out;
    }
  }
  // Reached when no entry matched: for ZIP and TAR after the whole listing, and for any other kind
  // at once.
  return ArchiveError{ErrorKind::NothingMatched, fmt::format("'{}' is not in the archive.", name)};
}

}  // namespace vexarc
