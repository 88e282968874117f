// The local file access commands: each pulls its arguments in order, resolves the
// location and hands the file work to its body.
#include <sys/statvfs.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/op_scope.hpp"
#include "app/errors.hpp"
#include "app/router/handlers.hpp"
#include "fs/attributes.hpp"
#include "fs/chunked_write.hpp"
#include "fs/fileio.hpp"
#include "fs/hash.hpp"
#include "fs/listing.hpp"
#include "fs/metadata.hpp"
#include "fs/reading.hpp"

namespace qv {

// Two paths: a caller that takes answers ahead gets the entries streamed as they are read, and any
// other caller gets the whole listing as one JSON text.
Answer cmd_fs_list(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  QV_TRY(folder, resolve_drive_path(st, loc_drive, loc_path));
  // A big folder's entries travel to the page while the later ones are read; the caller then
  // holds the whole listing.
  if (call.caller && call.caller->takes_answer_ahead()) {
    // The raw caller pointer is used only inside list_folder_json, while call still holds the
    // caller.
    auto ahead = [caller = call.caller.get()](std::string_view elements) { caller->answer_ahead(elements); };
    auto listed = list_folder_json(folder, ahead, true);
    if (!listed.ok()) return Err{listed.error()};
    // All entries have already been sent, so this answer only marks the listing as complete.
    return Answer::json_all_ahead();
  }
  QV_TRY(json, list_folder_json(folder));
  return Answer::json_text(std::move(json));
}

Answer cmd_fs_stat(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  QV_TRY(path, resolve_drive_path(st, loc_drive, loc_path));
  QV_TRY(entry, stat_path(path));
  // An empty result answers JSON null instead of an error.
  if (!entry) return Answer::null();
  std::string out;
  serialize_entry(*entry, out);
  return Answer::json_text(std::move(out));
}

Answer cmd_fs_read(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  // Both arguments are optional and are read before the path is resolved, so a bad argument is
  // reported before any file error.
  QV_TRY(offset, a.opt_u64("offset"));
  QV_TRY(limit, a.opt_u64("limit"));
  QV_TRY(path, resolve_drive_path(st, loc_drive, loc_path));
  QV_TRY(bytes, read_file_range(path, offset, limit));
  return Answer::bytes_of(std::move(bytes));
}

Answer cmd_fs_write(AppState& st, const CommandCall& call) {
  // The body is checked first, then the x-tb header, then that header's parse, and the first
  // problem found is the answer.
  if (!call.body) return Answer::error("Expected raw bytes");
  const std::string* value = call.header("x-tb");
  if (!value) return Answer::error("Missing x-tb header");
  QV_TRY(hdr, parse_write_header(*value));
  QV_CHECK(write_chunk(st, hdr, call.body->data(), call.body->size()));
  return Answer::null();
}

Answer cmd_fs_abort_write(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  QV_TRY(tag, a.text("tag"));
  QV_CHECK(abort_write(st, loc_drive, loc_path, tag));
  return Answer::null();
}

Answer cmd_fs_attrs(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  QV_TRY(path, resolve_drive_path(st, loc_drive, loc_path));
  QV_TRY(json, read_attributes_json(path));
  return Answer::json_text(std::move(json));
}

Answer cmd_fs_attrs_set(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  // The change is read before the path is resolved, so a malformed change is an argument error
  // even for a path that does not exist.
  QV_TRY(change, read_attr_change(a, "change"));
  QV_TRY(path, resolve_drive_path(st, loc_drive, loc_path));
  QV_CHECK(apply_attr_change(path, change));
  return Answer::null();
}

// A folder that already exists answers null. A file at the path answers "Already exists", and a
// file above it answers the system's "Not a directory".
Answer cmd_fs_set_folder_hidden(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  QV_TRY(hidden, a.flag("hidden"));
  QV_TRY(path, resolve_drive_path(st, loc_drive, loc_path));
  // There is no hidden mark for folders on this system: the name's leading dot is all.
  QV_CHECK(make_folders(path));
  return Answer::null();
}

Answer cmd_fs_meta(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  QV_TRY(names, a.texts("names"));
  QV_TRY(folder, resolve_drive_path(st, loc_drive, loc_path));
  return Answer::json_text(meta_rows_json(folder, names));
}

Answer cmd_fs_hash(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  QV_TRY(op, a.u32("op"));
  // Taken before anything can fail, so a cancel sent ahead of the work is seen.
  OpScope scope(st, op);
  QV_TRY(path, resolve_drive_path(st, loc_drive, loc_path));
  struct stat sb{};
  QV_TRY(fd, open_regular_read_status(path, sb));
  // Hashing reads from the already opened descriptor and checks the scope's cancel as it goes.
  QV_TRY(sums, hash_fd(fd.get(), scope.cancel()));
  return Answer::json_text(checksums_json(sums));
}

Answer cmd_fs_space(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, loc_drive, loc_path);
  QV_TRY(path, resolve_drive_path(st, loc_drive, loc_path));
  // c_str would cut the path at the first NUL, and statvfs would then look at a different path.
  if (path.find('\0') != std::string::npos) return Answer::error("Invalid path");
  struct statvfs vs{};
  if (::statvfs(path.c_str(), &vs) != 0) return Answer::error(io_error_text(errno));
  // Multiplied in 64 bits, so 4096-byte fragments times 1,000,000 blocks gives 4,096,000,000
  // without wrapping. Free counts f_bavail, the blocks an unprivileged user may still use.
  std::uint64_t total = std::uint64_t{vs.f_frsize} * std::uint64_t{vs.f_blocks};
  std::uint64_t free = std::uint64_t{vs.f_frsize} * std::uint64_t{vs.f_bavail};
  return Answer::json_text(fmt::format("{{\"total\":{},\"free\":{}}}", total, free));
}

}  // namespace qv
