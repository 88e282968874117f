// The own-format archive commands: reading one entry, extracting, creating, the index,
// the header queries, and the shared progress record with its cancel flag.
#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/errors.hpp"
#include "app/router/handlers.hpp"
#include "app/text_case.hpp"
#include "archive_cmds/archive_errors.hpp"
#include "archive_cmds/cover.hpp"
#include "vexarc/archive.hpp"
#include "vexarc/foreign.hpp"
#include "vexarc/progress.hpp"

namespace qv {

namespace {

// The byte limit checked both against the file's size and while reading it; 1048576 is 1024 *
// 1024.
constexpr std::uint64_t kLegalFileMax = 1048576;

// Turns a library error into this layer's Err through archive_error_text.
Err lib_err(vexarc::ArchiveError e) { return Err{archive_error_text(std::move(e))}; }

// Reads run beside whatever archive job owns the process record (a preview while an
// extraction runs), so each has a record of its own; a cancel request reaches them all.
std::mutex g_reads_mu;
// Addresses of the live ReadProgress records, guarded by g_reads_mu, so a cancel can reach them
// all.
std::set<vexarc::ArchiveProgress*> g_reads;

// Registers its record for exactly its own lifetime. Copying is deleted because the set holds this
// object's address; a copy would be neither registered nor removed.
struct ReadProgress {
  vexarc::ArchiveProgress record;
  ReadProgress() {
    std::lock_guard l(g_reads_mu);
    g_reads.insert(&record);
  }
  ~ReadProgress() {
    std::lock_guard l(g_reads_mu);
    g_reads.erase(&record);
  }
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;
};

// "drive" and "path" of the call, resolved.
Result<std::string> archive_location(AppState& st, const Args& a, const char* drive_key = "drive",
                                     const char* path_key = "path") {
  // Either failing key ends the call with that argument's error before any path is resolved.
  QV_TRY(drive, a.text(drive_key));
  QV_TRY(path, a.texts(path_key));
  return resolve_drive_path(st, drive, path);
}

// An empty password is no password.
std::string password_of(const std::optional<std::string>& pw) { return pw ? *pw : std::string(); }

// Formats an errno as its system message followed by "(os error N)".
std::string io_display(int e) { return fmt::format("{} (os error {})", system_message(e), e); }

// A location record {drive, path} of the arguments.
struct Src {
  std::string drive;
  std::vector<std::string> path;
};

// Checks in a fixed order: object, "drive" present, "drive" a string, "path" present, "path" an
// array, then each component a string. The first failure is reported against key, with the value's
// type described.
Result<Src> read_src(const Args& a, const char* key, const Json& v) {
  if (!v.is_object()) return a.fail(key, fmt::format("invalid type: {}, expected struct Src", describe_json_value(v)));
  auto d = v.find("drive");
  if (d == v.end()) return a.fail(key, "missing field `drive`");
  if (!d->is_string()) return a.fail(key, fmt::format("invalid type: {}, expected a string", describe_json_value(*d)));
  auto p = v.find("path");
  if (p == v.end()) return a.fail(key, "missing field `path`");
  if (!p->is_array()) return a.fail(key, fmt::format("invalid type: {}, expected a sequence", describe_json_value(*p)));
  Src s{d->get<std::string>(), {}};
  for (auto& c : *p) {
    if (!c.is_string()) return a.fail(key, fmt::format("invalid type: {}, expected a string", describe_json_value(c)));
    s.path.push_back(c.get<std::string>());
  }
  return s;
}

// An absent record gives an empty optional, not an error; a present one must pass read_src.
Result<std::optional<Src>> read_opt_src(const Args& a, const char* key) {
  QV_TRY(v, a.opt_record(key));
  if (!v) return std::optional<Src>();
  QV_TRY(s, read_src(a, key, *v));
  return std::optional<Src>(std::move(s));
}

// Accepts a JSON integer from 0 to 255, whether stored signed or unsigned. 256 or -1 gives
// "invalid value", and a string or float gives "invalid type".
Result<std::uint8_t> read_level(const Args& a) {
  QV_TRY(v, a.record("level"));
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= 255 : (v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255))
      return std::uint8_t(v.get<std::int64_t>());
    return a.fail("level", fmt::format("invalid value: integer `{}`, expected u8", v.dump()));
  }
  return a.fail("level", fmt::format("invalid type: {}, expected u8", describe_json_value(v)));
}

std::string base64(const std::vector<std::uint8_t>& b) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL. For 5 bytes that is 4
  // * 2 + 1 = 9, and the returned count 8 trims the NUL.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(std::size_t(n));
  return out;
}

// Seconds become milliseconds, so 2 gives 2000.0. Zero and values of 2^63 or more give 0.0, which
// also keeps the value within the signed range.
double index_time(std::uint64_t secs) {
  if (secs == 0 || secs >= (std::uint64_t(1) << 63)) return 0.0;
  return double(secs) * 1000.0;
}

void add_entry(OJson& list, std::string name, bool is_dir, std::uint64_t size, double mtime) {
  OJson e;
  e["name"] = std::move(name);
  e["isDir"] = is_dir;
  e["size"] = size;
  e["mtime"] = mtime;
  list.push_back(std::move(e));
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The legal statement file: its text, refused when it is unreadable, too long or not UTF-8.
Result<std::string> read_legal_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("Cannot read the legal statement '{}': {}", path, io_display(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(fmt::format("Cannot read the legal statement '{}': {}", path, io_display(e)));
  }
  // The statement holds at most 64 KiB; a file far beyond that is refused before it is
  // read whole (white space trimmed away later never makes up a mebibyte).
  if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > kLegalFileMax) {
    ::close(fd);
    // A regular file over the limit is refused from its stat size, before any byte is read. Pipes
    // and other files fall through to the check in the loop.
    return err(fmt::format("The legal statement is too long ({} bytes; at most {}).", std::uint64_t(st.st_size), 65536));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      int e = errno;
      ::close(fd);
      return err(fmt::format("Cannot read the legal statement '{}': {}", path, io_display(e)));
    }
    if (k == 0) break;
    text.append(buf, std::size_t(k));
    // Stops as soon as the text passes the limit, so at most one 64 KiB buffer beyond it is ever
    // held.
    if (text.size() > kLegalFileMax) {
      ::close(fd);
      return err(fmt::format("The legal statement is too long ({} bytes; at most {}).", text.size(), 65536));
    }
  }
  ::close(fd);
  // Any invalid byte would be changed by lossy_utf8, so a mismatch means the text is not valid
  // UTF-8.
  if (lossy_utf8(text) != text) return err(fmt::format("The legal statement '{}' is not UTF-8 text.", path));
  return text;
}

// Walks the entries in archive order and returns the first non-folder whose name, minus trailing
// slashes, equals name. Files that don't match have their payload skipped so the next record can
// be read. The match is read into memory up to limit and its CRC checked against the stored one.
// Reaching the end gives NothingMatched.
Result<Bytes> read_own_entry(const std::string& path, const std::string& password, const std::string& name,
                             std::uint64_t limit, vexarc::ArchiveProgress& prog) {
  auto o = vexarc::new_open_options(path, password);
  // Ties the library's work to this call's own record, so a cancel reaches it.
  o.progress = &prog;
  auto opened = vexarc::open_archive(o);
  if (!opened) return lib_err(opened.error());
  vexarc::ArchiveReader& r = **opened;
  for (;;) {
    // Checked once per record, so a cancel takes effect between entries.
    if (prog.cancelled()) return lib_err(vexarc::cancelled_error());
    auto item = vexarc::read_entry_record(r);
    if (!item) return lib_err(item.error());
    if (item->is_end)
      return lib_err({vexarc::ErrorKind::NothingMatched, fmt::format("'{}' is not in the archive.", name)});
    const vexarc::EntryRecord& e = item->entry;
    if (e.is_folder()) continue;
    if (without_trailing_slashes(e.name) != name) {
      if (auto s = vexarc::skip_entry_payload(r, e); !s) return lib_err(s.error());
      continue;
    }
    vexarc::MemorySink sink;
    sink.limit = limit;
    auto crc = vexarc::read_entry_to_memory(r, e, sink);
    if (!crc) return lib_err(crc.error());
    auto stored = vexarc::read_stored_crc(r);
    if (!stored) return lib_err(stored.error());
    if (*stored != *crc)
      return lib_err({vexarc::ErrorKind::Damaged, fmt::format("CRC mismatch in '{}': the archive is damaged.", e.name)});
    return std::move(sink.data);
  }
}

}  // namespace

// Reads the shared record without a lock, so fields may come from different moments. done is
// clamped to total, and files_done to files_total, only when that total is non-zero: done 120 with
// total 100 reports 100.
Answer cmd_vex_progress(AppState&, const CommandCall&) {
  auto& p = vexarc::archive_progress();
  const auto total = p.total.load(std::memory_order_relaxed);
  const auto files_total = p.files_total.load(std::memory_order_relaxed);
  auto done = p.done.load(std::memory_order_relaxed);
  const unsigned phase = p.phase.load(std::memory_order_relaxed);
  auto files_done = p.files_done.load(std::memory_order_relaxed);
  if (total != 0 && done > total) done = total;
  if (files_total != 0 && files_done > files_total) files_done = files_total;
  return Answer::json_text(fmt::format("{{\"done\":{},\"total\":{},\"phase\":{},\"filesDone\":{},\"filesTotal\":{}}}",
                                       done, total, phase, files_done, files_total));
}

// Sets the shared flag, then every registered read's flag. The same mutex as ReadProgress's
// destructor keeps a record from being freed during the loop.
Answer cmd_vex_cancel(AppState&, const CommandCall&) {
  vexarc::archive_progress().cancel.store(true, std::memory_order_relaxed);
  std::lock_guard l(g_reads_mu);
  for (auto* r : g_reads) r->cancel.store(true, std::memory_order_relaxed);
  return Answer::null();
}

// Uses its own ReadProgress rather than the shared record, so a preview neither resets nor reports
// a running extraction. Foreign formats go to read_foreign_entry with the same limit.
Answer cmd_vex_read(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(password, a.opt_text("password"));
  QV_TRY(name, a.text("name"));
  QV_TRY(limit, a.u64("limit"));
  QV_TRY(file, resolve_drive_path(st, drive, path));
  ReadProgress prog;
  auto kind = vexarc::detect_foreign_kind(file);
  if (kind == vexarc::ForeignKind::None) {
    QV_TRY(bytes, read_own_entry(file, password_of(password), name, limit, prog.record));
    return Answer::bytes_of(std::move(bytes));
  }
  auto r = vexarc::read_foreign_entry(file, name, limit, &prog.record);
  if (!r) return lib_err(r.error());
  return Answer::bytes_of(std::move(r->data));
}

Answer cmd_vex_extract(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(password, a.opt_text("password"));
  QV_TRY(dd, a.text("dd"));
  QV_TRY(dp, a.texts("dp"));
  QV_TRY(names, a.opt_texts("names"));
  QV_TRY(strip, a.text("strip"));
  QV_TRY(overwrite, a.text("overwrite"));
  QV_TRY(file, resolve_drive_path(st, drive, path));
  QV_TRY(dest, resolve_drive_path(st, dd, dp));
  // Resets the shared record before the job, so progress and cancel start fresh; an earlier cancel
  // is cleared by this.
  vexarc::archive_progress().reset();
  auto o = vexarc::new_open_options(file, password_of(password));
  o.destination = dest;
  // "overwrite" and "skip" are matched exactly; any other text, misspellings included, gives
  // KeepBoth.
  o.overwrite_mode = overwrite == "overwrite" ? vexarc::OverwriteMode::Replace
                     : overwrite == "skip"    ? vexarc::OverwriteMode::Skip
                                              : vexarc::OverwriteMode::KeepBoth;
  // Without "names" no selection is passed and strip goes unused; with it, the names form a set,
  // so duplicates collapse.
  std::optional<vexarc::ExtractSelection> sel;
  if (names) {
    sel.emplace();
    sel->names.insert(names->begin(), names->end());
    sel->strip = strip;
  }
  const vexarc::ExtractSelection* s = sel ? &*sel : nullptr;
  auto done = vexarc::detect_foreign_kind(file) == vexarc::ForeignKind::None ? vexarc::extract_archive(o, s)
                                                                            : vexarc::extract_foreign_archive(o, s);
  if (!done) return lib_err(done.error());
  return Answer::null();
}

// Every argument is parsed and checked before any path is resolved or file is read, so a bad
// argument fails with nothing touched.
Answer cmd_vex_create(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(sources_json, a.record("sources"));
  if (!sources_json.is_array())
    return a.fail("sources", fmt::format("invalid type: {}, expected a sequence", describe_json_value(sources_json)));
  std::vector<Src> sources;
  for (auto& v : sources_json) {
    QV_TRY(s, read_src(a, "sources", v));
    sources.push_back(std::move(s));
  }
  QV_TRY(level, read_level(a));
  QV_TRY(password, a.opt_text("password"));
  QV_TRY(legal, read_opt_src(a, "legal"));
  QV_TRY(cover, read_opt_src(a, "cover"));

  // An empty path is refused before resolution.
  if (path.empty()) return Answer::error("Invalid path");
  QV_TRY(archive, resolve_drive_path(st, drive, path));
  std::vector<std::string> source_paths;
  for (auto& s : sources) {
    QV_TRY(p, resolve_drive_path(st, s.drive, s.path));
    source_paths.push_back(lossy_utf8(p));
  }
  std::optional<std::string> legal_path, cover_path;
  if (legal) {
    QV_TRY(p, resolve_drive_path(st, legal->drive, legal->path));
    legal_path = p;
  }
  if (cover) {
    QV_TRY(p, resolve_drive_path(st, cover->drive, cover->path));
    cover_path = p;
  }
  auto o = vexarc::new_open_options(lossy_utf8(archive));
  // The archive starts with no password; one is set below only after passing the length check.
  o.password.reset();
  if (legal_path) {
    // The legal statement and cover are read and prepared before the shared progress is reset, so
    // a failure there leaves a running job's progress as it was.
    QV_TRY(text, read_legal_file(*legal_path));
    o.legal_statement = std::move(text);
  }
  if (cover_path) {
    QV_TRY(jpeg, prepare_cover_picture(*cover_path));
    o.cover = std::move(jpeg);
  }
  vexarc::archive_progress().reset();
  if (password) {
    std::u32string chars;
    utf8_to_chars(*password, chars);
    // Counts code points, not bytes: seven ASCII letters fail, while eight two-byte characters (16
    // bytes) pass.
    if (chars.size() < 8) return Answer::error("The password needs at least 8 characters.");
    o.password = *password;
  }
  // Levels above 5 are clamped, so 9 builds as 5.
  o.level = std::min<int>(level, 5);
  o.sources = std::move(source_paths);
  o.threads = 0;
  o.quiet = true;
  o.naming_mode = vexarc::NamingMode::LastComponent;
  o.media_filters = vexarc::MediaFilters::Auto;
  auto done = vexarc::create_archive(o);
  if (!done) return lib_err(done.error());
  return Answer::null();
}

// Resets the shared record, so this call reports through cmd_vex_progress and answers
// cmd_vex_cancel.
Answer cmd_vex_index(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(password, a.opt_text("password"));
  QV_TRY(file, resolve_drive_path(st, drive, path));
  auto& prog = vexarc::archive_progress();
  prog.reset();
  OJson answer;
  OJson entries = OJson::array();
  if (vexarc::detect_foreign_kind(file) != vexarc::ForeignKind::None) {
    auto idx = vexarc::foreign_archive_run(file);
    if (!idx) return lib_err(idx.error());
    // The total is at least 1, so a zero-byte foreign archive still has a non-zero total.
    prog.total.store(std::max<std::uint64_t>(idx->archive_size, 1), std::memory_order_relaxed);
    for (auto& e : idx->entries)
      add_entry(entries, e.name, e.is_dir, e.size, e.mtime > 0 ? index_time(std::uint64_t(e.mtime)) : 0.0);
    answer["entries"] = std::move(entries);
    // A foreign index always answers unencrypted with method "store".
    answer["encrypted"] = false;
    answer["method"] = "store";
    return Answer::json(answer);
  }
  auto o = vexarc::new_open_options(file, password_of(password));
  auto opened = vexarc::open_archive(o);
  if (!opened) return lib_err(opened.error());
  vexarc::ArchiveReader& r = **opened;
  const auto& info = vexarc::archive_info(r);
  std::vector<std::string> methods;
  std::uint32_t serial = 0;
  // Reads every record through to the end and checks the archive's end record, so a damaged tail
  // fails the whole index.
  for (;;) {
    if (prog.cancelled()) return lib_err(vexarc::cancelled_error());
    auto item = vexarc::read_entry_record(r);
    if (!item) return lib_err(item.error());
    if (item->is_end) {
      if (auto s = vexarc::verify_archive_end(r); !s) return lib_err(s.error());
      break;
    }
    const vexarc::EntryRecord& e = item->entry;
    if (info.mode == 2) {
      // Noted once per record, right after its head: a block begun and ended inside one
      // payload is never named, and stored blocks name nothing.
      std::uint32_t now = vexarc::blocks_started(r);
      // A new block is noted only when the started-block counter moved since the last record, and
      // only if its description is non-empty.
      if (now != serial) {
        std::string d = vexarc::current_block_description(r);
        if (!d.empty()) methods.push_back(std::move(d));
      }
      serial = now;
    }
    // Type 1 payloads are read into a zero-limit sink purely to compute and compare the CRC. Type
    // 3 payloads are skipped; other types are read or skipped by neither.
    if (e.type == 1) {
      vexarc::MemorySink nothing;
      nothing.limit = 0;
      auto crc = vexarc::read_entry_to_memory(r, e, nothing);
      if (!crc) return lib_err(crc.error());
      auto stored = vexarc::read_stored_crc(r);
      if (!stored) return lib_err(stored.error());
      if (*stored != *crc)
        return lib_err({vexarc::ErrorKind::Damaged, fmt::format("CRC mismatch in '{}': the archive is damaged.", e.name)});
    } else if (e.type == 3) {
      if (auto s = vexarc::skip_entry_payload(r, e); !s) return lib_err(s.error());
    }
    // Folders report size 0 whatever their record holds, and names lose trailing slashes as in
    // read_own_entry.
    add_entry(entries, without_trailing_slashes(e.name), e.is_folder(), e.is_folder() ? 0 : e.size, index_time(e.mtime));
  }
  // Mode 0 gives "store" and 1 gives "zstd". Any other mode joins the noted block descriptions
  // with " + " (["a", "b"] gives "a + b"), or gives "max" when none were noted.
  std::string method;
  if (info.mode == 0) method = "store";
  else if (info.mode == 1) method = "zstd";
  else if (methods.empty()) method = "max";
  else
    for (std::size_t i = 0; i < methods.size(); i++) method += (i ? " + " : "") + methods[i];
  answer["entries"] = std::move(entries);
  answer["encrypted"] = info.encrypted;
  answer["method"] = method;
  return Answer::json(answer);
}

Answer cmd_vex_cover(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(file, archive_location(st, a));
  // Only .vex archives can carry a cover; anything else is an error, and an archive without one
  // answers null.
  auto f = vexarc::read_header_facts(file, true);
  if (!f) return lib_err(f.error());
  if (!f->own_format) return lib_err({vexarc::ErrorKind::Damaged, fmt::format("'{}' is not a .vex archive.", file)});
  if (!f->cover) return Answer::null();
  const auto& c = *f->cover;
  static const std::uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // JPEG is the default. PNG is reported only when the first three bytes differ from the JPEG
  // bytes checked and the first eight equal the png table.
  const char* type = "image/jpeg";
  if (!(c.size() >= 3 && c[0] == 0xFF && c[1] == 0xD8 && c[2] == 0xFF) && c.size() >= 8 &&
      std::equal(png, png + 8, c.begin()))
    type = "image/png";
  return Answer::json(Json(fmt::format("data:{};base64,{}", type, base64(c))));
}

Answer cmd_vex_legal(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(file, archive_location(st, a));
  auto legal = vexarc::read_archive_header_info(file);
  if (!legal) return lib_err(legal.error());
  // No statement in the archive answers null; otherwise the statement is returned as a JSON
  // string.
  if (!*legal) return Answer::null();
  return Answer::json(Json(**legal));
}

// The caller sends back the text it showed. Acceptance is recorded only when that still equals the
// archive's statement, and a changed statement asks for a reopen.
Answer cmd_vex_accept_legal(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(text, a.text("text"));
  QV_TRY(file, resolve_drive_path(st, drive, path));
  auto legal = vexarc::read_archive_header_info(file);
  if (!legal) return lib_err(legal.error());
  if (!*legal) return Answer::null();
  if (**legal != text) return Answer::error("The archive's legal statement changed; please open it again.");
  vexarc::accept_legal_statement(file, text);
  return Answer::null();
}

// Own-format archives report bit 0 of the header flags, and foreign formats always report false.
// Otherwise the header's description or a detected unsupported kind becomes the error, and failing
// both the file is called not a .vex archive.
Answer cmd_vex_encrypted(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(file, archive_location(st, a));
  auto f = vexarc::read_header_facts(file);
  if (!f) return lib_err(f.error());
  if (f->own_format) return Answer::json(Json(bool(f->flags & 1)));
  if (vexarc::detect_foreign_kind(file) != vexarc::ForeignKind::None) return Answer::json(Json(false));
  if (f->description) return lib_err({vexarc::ErrorKind::Failed, *f->description});
  if (auto kind = vexarc::detect_unsupported_kind(file))
    return lib_err({vexarc::ErrorKind::Failed,
                    fmt::format("'{}' is a {} archive. unVex reads .vex, ZIP, TAR, TAR.GZ and GZIP; {} files need the program "
                                "that made them (7-Zip, WinRAR ...) for now.",
                                file, *kind, *kind)});
  return lib_err({vexarc::ErrorKind::Damaged, fmt::format("'{}' is not a .vex archive.", file)});
}

}  // namespace qv
