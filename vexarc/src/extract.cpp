// Extraction of own-format archives into a destination folder.
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>

#include "records.hpp"
#include "safe_fs.hpp"

namespace vexarc {

namespace {

class FileSink : public PayloadSink {
 public:
  explicit FileSink(int fd) : fw_(fd), buf_(fw_) {}
  IoStatus put(const std::uint8_t* p, std::size_t n) override { return buf_.write(p, n); }
  IoStatus flush() { return buf_.flush(); }

 private:
  FdWriter fw_;
  BufWriter buf_;
};

struct FolderTime {
  std::vector<std::string> comps;
  std::int64_t mtime;
};

}  // namespace

ArcStatus extract_archive(const OpenOptions& o, const ExtractSelection* sel) {
  const std::string dest = o.destination.value_or(".");
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return ArchiveError{ErrorKind::Failed, fmt::format("Destination '{}' is not a folder.", dest)};
  auto reader = open_archive(o);
  if (!reader) return reader.error();
  ArchiveReader& r = **reader;
  auto target = ExtractTarget::open(dest);
  if (!target) return target.error();
  auto& prog = o.progress ? *o.progress : archive_progress();
  prog.files_done.store(0, std::memory_order_relaxed);
  std::vector<FolderTime> folders;
  std::size_t selected_count = 0;
  bool early = false;

  for (;;) {
    auto item = read_entry_record(r);
    if (!item) return item.error();
    if (item->is_end) {
      if (auto s = verify_archive_end(r); !s) return s.error();
      break;
    }
    if (prog.cancelled()) return cancelled_error();
    const EntryRecord& e = item->entry;
    bool selected = !sel || sel->names.count(e.name) > 0;
    std::string name = e.name;
    if (sel && !sel->strip.empty() && name.size() > sel->strip.size() &&
        ::strncasecmp(name.c_str(), sel->strip.c_str(), sel->strip.size()) == 0) {
      // strncasecmp folds only ASCII letters in the C locale, as wanted here.
      name = name.substr(sel->strip.size());
    }
    auto comps = sanitize_entry_name(name);
    if (!comps && selected) warn(o, fmt::format("Skipping unsafe entry '{}': {}", e.name, comps.error()));
    bool check_early = false;
    if (!selected || !comps) {
      if (!e.is_folder())
        if (auto s = skip_entry_payload(r, e); !s) return s.error();
      check_early = e.is_folder();
    } else {
      selected_count++;
      if (e.is_folder()) {
        auto d = target->walk(*comps, comps->size(), true);
        if (!d) {
          if (d.error().link) warn(o, fmt::format("Skipping '{}': {}", e.name, d.error().text));
          else warn(o, fmt::format("Cannot create folder '{}': {}", d.error().path, d.error().text));
        } else {
          folders.push_back({*comps, std::int64_t(e.mtime)});
          check_early = true;
        }
      } else {
        auto out = target->create_file(*comps, e.name, o.overwrite_mode);
        if (!out) {
          warn(o, out.error());
          if (auto s = skip_entry_payload(r, e); !s) return s.error();
        } else {
          FileSink sink(out->fd.get());
          auto crc = decode_payload(r, e, sink, true);
          if (!crc) {
            target->discard(*out);
            return crc.error();
          }
          if (auto s = sink.flush(); !s) {
            target->discard(*out);
            return ArchiveError{ErrorKind::Failed, fmt::format("Write error on '{}': {}", out->path, s.error().text())};
          }
          auto stored = read_stored_crc(r);
          if (!stored) {
            target->discard(*out);
            return stored.error();
          }
          if (*stored != *crc) {
            target->discard(*out);
            return ArchiveError{ErrorKind::Damaged,
                                fmt::format("CRC mismatch in '{}': the archive is damaged. The file was not kept.", e.name)};
          }
          if (auto s = target->commit(*out, std::int64_t(e.mtime), e.attributes, true); !s)
            return ArchiveError{ErrorKind::Failed, fmt::format("Write error on '{}': {}", out->path, s.error().text())};
          prog.files_done.fetch_add(1, std::memory_order_relaxed);
          check_early = true;
        }
      }
    }
    if (sel && check_early && selected_count >= sel->names.size()) {
      early = true;
      break;
    }
  }
  (void)early;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) target->set_folder_time(it->comps, it->mtime);
  return {};
}

}  // namespace vexarc
