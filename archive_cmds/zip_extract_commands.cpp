// zip_extract: argument reading, location resolving and the hand-over to its body.
#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "archive_cmds/zip_extract.hpp"

namespace qv {

namespace {
// An unsigned integer argument of at most 65535, refused as the argument reader refuses.
Result<std::uint16_t> read_u16(const Args& a, const char* key) {
  auto r = a.record(key);
  if (!r) return Err{r.error()};
  const Json& v = *r;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.is_number_integer() && v.get<std::int64_t>() < 0)
      return a.fail(key, "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u16");
    const std::uint64_t x = v.get<std::uint64_t>();
    if (x > 65535) return a.fail(key, "invalid value: integer `" + std::to_string(x) + "`, expected u16");
    return static_cast<std::uint16_t>(x);
  }
  return a.fail(key, "invalid type: " + describe_json_value(v) + ", expected u16");
}
}  // namespace

Answer cmd_zip_extract(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(offset, a.u64("offset"));
  QV_TRY(csize, a.u64("csize"));
  QV_TRY(method, read_u16(a, "method"));
  QV_TRY(dd, a.text("dd"));
  QV_TRY(dp, a.texts("dp"));
  QV_TRY(mtime, a.number("mtime"));
  QV_TRY(op, a.u32("op"));
  QV_TRY(progress, a.channel("progress"));

  ZipExtractRequest req;
  // Taken first, so a cancel sent before the work began is seen; the page forgets the
  // id with fs_op_done once the call has settled.
  req.cancel = op_cancel_flag(st, op);
  QV_TRY(zip, resolve_drive_path(st, drive, path));
  QV_TRY(target, resolve_drive_path(st, dd, dp));
  if (dp.empty()) return Err{"Invalid path"};
  req.zip = std::move(zip);
  req.offset = offset;
  req.csize = csize;
  req.method = method;
  req.target = std::move(target);
  req.mtime = mtime;
  req.progress = progress;
  if (auto s = zip_extract_blocking(req); !s) return Err{s.error()};
  return Answer::null();
}

}  // namespace qv
