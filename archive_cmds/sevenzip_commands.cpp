// The 7-Zip commands: argument reading, location resolving and the hand-over to the
// bodies in sevenzip.cpp.
#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "archive_cmds/sevenzip.hpp"

namespace qv {

namespace {
// An unsigned integer argument of at most 255, refused as the argument reader refuses.
Result<std::uint8_t> read_u8(const Args& a, const char* key) {
  auto r = a.record(key);
  if (!r) return Err{r.error()};
  const Json& v = *r;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // A negative integer is refused here, before it is read as unsigned, so -1 yields "integer
    // `-1`" rather than wrapping to a huge value.
    if (v.is_number_integer() && v.get<std::int64_t>() < 0)
      return a.fail(key, "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u8");
    const std::uint64_t x = v.get<std::uint64_t>();
    // 256 is refused with the argument error, while values from 10 to 255 pass.
    if (x > 255) return a.fail(key, "invalid value: integer `" + std::to_string(x) + "`, expected u8");
    return static_cast<std::uint8_t>(x);
  }
  return a.fail(key, "invalid type: " + describe_json_value(v) + ", expected u8");
}
}  // namespace

Answer cmd_sz_find(AppState&, const CommandCall&) {
  auto program = find_7zip();
  // A missing program is a JSON null answer, not an error.
  if (!program) return Answer::null();
  return Answer::json(Json(lossy_utf8(*program)));
}

Answer cmd_sz_list(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(password, a.opt_text("password"));
  QV_TRY(archive, resolve_drive_path(st, drive, path));
  QV_TRY(listing, sz_list_archive(archive, password));
  return Answer::json_text(std::move(listing));
}

Answer cmd_sz_read(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(item, a.text("item"));
  QV_TRY(password, a.opt_text("password"));
  QV_TRY(limit, a.opt_u64("limit"));
  // The item name is checked before the location is resolved, so an empty name or one with ".." is
  // refused before any drive lookup or 7-Zip run.
  if (auto bad = check_sz_item(item)) return Err{*bad};
  QV_TRY(archive, resolve_drive_path(st, drive, path));
  QV_TRY(got, sz_read_item(archive, item, password, limit));
  // A large item comes back as its memory file, otherwise as the in-memory bytes.
  return got.file ? Answer::file_of(std::move(got.file)) : Answer::bytes_of(std::move(got.bytes));
}

Answer cmd_sz_create(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(src_drive, a.text("srcDrive"));
  QV_TRY(src_dir, a.texts("srcDir"));
  QV_TRY(names, a.texts("names"));
  QV_TRY(level, read_u8(a, "level"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(password, a.opt_text("password"));

  SzCreateRequest req;
  // The cancel flag is taken before any check, so a cancel set before the command starts is seen
  // by the run.
  req.cancel = op_cancel_flag(st, op);
  // The checks and the run sit in one lambda so that op_forget below runs after every early return
  // as well as after 7-Zip.
  auto body = [&]() -> Status {
    // An empty path names the drive root itself, which is never a valid archive target.
    if (path.empty() || names.empty()) return err("Invalid path");
    for (const auto& n : names)
      if (auto bad = validate_path_component(n)) return err(*bad);
    QV_TRY(archive, resolve_drive_path(st, drive, path));
    QV_TRY(source, resolve_drive_path(st, src_drive, src_dir));
    req.archive = std::move(archive);
    req.source = std::move(source);
    req.names = names;
    req.level = level;
    req.password = password;
    return sz_create_archive(req);
  };
  Status made = body();
  op_forget(st, op);
  if (!made) return Err{made.error()};
  return Answer::null();
}

}  // namespace qv
