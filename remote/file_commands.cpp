// The command adapters of the remote file operations: each reads its arguments in the
// order the page sends them, looks the session up, and hands the work to file_ops.
#include <memory>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "fs/entries.hpp"
#include "fs/reading.hpp"
#include "remote/file_ops.hpp"

namespace qv {

namespace {

// Sends each byte count as decimal text on the channel; with no channel the callback does nothing.
ByteCallback progress_to(const std::shared_ptr<Channel>& ch) {
  return [ch](std::uint64_t n) {
    if (ch) ch->send_text(std::to_string(n));
  };
}

}  // namespace

Answer cmd_remote_list(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(id, a.u32("id"));
  QV_TRY(path, a.texts("path"));
  QV_TRY(s, get_session(st, id));
  QV_TRY(entries, remote_list_entries(*s, path));
  // The array is built by hand, with a comma before every entry but the first.
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    serialize_entry(entries[i], out);
  }
  out += ']';
  return Answer::json_text(std::move(out));
}

Answer cmd_remote_stat(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(id, a.u32("id"));
  QV_TRY(path, a.texts("path"));
  QV_TRY(s, get_session(st, id));
  QV_TRY(entry, stat_entry(*s, path));
  // A missing entry answers null rather than an error.
  if (!entry) return Answer::null();
  std::string out;
  serialize_entry(*entry, out);
  return Answer::json_text(std::move(out));
}

Answer cmd_remote_read(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(id, a.u32("id"));
  QV_TRY(path, a.texts("path"));
  QV_TRY(limit, a.opt_u64("limit"));
  QV_TRY(s, get_session(st, id));
  QV_TRY(server_path, remote_path_text(path));
  // Never more than a local read may hold: one byte past the bound tells a file that is
  // too large from one that just fits.
  const std::uint64_t cap = kMaxReadBytes + 1;
  // Example: with no limit, want is kMaxReadBytes + 1, so a file that fills it triggers the error
  // below; a larger limit is cut to that cap.
  const std::uint64_t want = limit ? std::min(*limit, cap) : cap;
  Bytes out;
  // Always returns 0, so collecting into memory never stops the download.
  auto sink = [&](const char* data, std::size_t n) -> int {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
    return 0;
  };
  // A fresh flag in no registry, so this read cannot be cancelled.
  auto own = std::make_shared<OpFlag>();
  QV_CHECK(download_to_writer(want, *s, server_path, sink, own, [](std::uint64_t) {}));
  if (out.size() > kMaxReadBytes)
    return Answer::error("The range is too large to read at once (more than 1 GiB); read it in parts.");
  return Answer::bytes_of(std::move(out));
}

Answer cmd_remote_download(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(id, a.u32("id"));
  QV_TRY(path, a.texts("path"));
  QV_TRY(drive, a.text("drive"));
  QV_TRY(lpath, a.texts("lpath"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(progress, a.channel("progress"));
  // An empty local path is refused before the session or drive is looked up.
  if (lpath.empty()) return Answer::error("Invalid path");
  QV_TRY(s, get_session(st, id));
  QV_TRY(local, resolve_drive_path(st, drive, lpath));
  // The op number picks the cancel flag, so the page can cancel this transfer by that number.
  OpFlagRef cancel = op_cancel_flag(st, op);
  QV_CHECK(remote_download_file(*s, path, local, cancel, progress_to(progress)));
  return Answer::null();
}

Answer cmd_remote_upload(AppState& st, const CommandCall& call) {
  Args a(call);
  // The arguments are read in a different order than for the download, matching what the page
  // sends.
  QV_TRY(drive, a.text("drive"));
  QV_TRY(lpath, a.texts("lpath"));
  QV_TRY(id, a.u32("id"));
  QV_TRY(path, a.texts("path"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(progress, a.channel("progress"));
  QV_TRY(s, get_session(st, id));
  QV_TRY(local, resolve_drive_path(st, drive, lpath));
  OpFlagRef cancel = op_cancel_flag(st, op);
  QV_CHECK(upload_from_file(local, path, *s, cancel, progress_to(progress)));
  return Answer::null();
}

Answer cmd_remote_mkdir(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(id, a.u32("id"));
  QV_TRY(path, a.texts("path"));
  QV_TRY(s, get_session(st, id));
  // The whole path is checked first, so a bad name further on leaves no folders behind.
  QV_TRY(text, remote_path_text(path));
  (void)text;
  QV_CHECK(ensure_remote_folder(*s, path));
  return Answer::null();
}

Answer cmd_remote_rename(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(id, a.u32("id"));
  QV_TRY(from, a.texts("from"));
  QV_TRY(to, a.texts("to"));
  QV_TRY(s, get_session(st, id));
  // Both paths are validated inside remote_rename_entry, and an empty one is refused there.
  QV_CHECK(remote_rename_entry(*s, from, to));
  return Answer::null();
}

Answer cmd_remote_remove(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(id, a.u32("id"));
  QV_TRY(path, a.texts("path"));
  QV_TRY(s, get_session(st, id));
  // An empty path, the server root, is refused inside remote_remove_entry.
  QV_CHECK(remote_remove_entry(*s, path));
  return Answer::null();
}

}  // namespace qv
