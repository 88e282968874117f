// The core's own commands: windows, the operation registry, locations, system
// information and network shares.
#include <cstdlib>
#include <fmt/format.h>
#include <string_view>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "app/shares.hpp"

namespace qv {

namespace {

OJson location_json(const DriveLocation& loc) {
  OJson j;
  j["drive"] = loc.drive;
  j["path"] = loc.path;
  return j;
}

// The text counts as valid when the lossy conversion leaves it unchanged.
bool valid_utf8(const char* s) {
  std::string t(s);
  return lossy_utf8(t) == t;
}

}  // namespace

Answer cmd_integration_status(AppState&, const CommandCall&) { return Answer::json_text("false"); }

// Only ASCII letters, digits and '-' survive, so "a_b c-1" becomes "abc-1" and opens "win-abc-1".
// A label with none of them is refused before the caller is checked.
Answer cmd_app_new_window(AppState&, const CommandCall& call) {
  Args a(call);
  QV_TRY(label, a.text("label"));
  std::string kept;
  for (char c : label)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') kept += c;
  if (kept.empty()) return Answer::error("Bad window label");
  if (!call.caller) return Answer::error("No window can be opened here");
  // A refusal from the caller comes back as the command's error.
  QV_CHECK(call.caller->open_window("win-" + kept));
  return Answer::null();
}

Answer cmd_fs_cancel(AppState& st, const CommandCall& call) {
  QV_TRY(op, Args(call).u32("op"));
  // The flag is created if absent, so a cancel sent before the operation first asks for its flag
  // is still seen.
  op_cancel_flag(st, op)->set(true);
  return Answer::null();
}

Answer cmd_fs_pause(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(op, a.u32("op"));
  QV_TRY(paused, a.flag("paused"));
  op_pause_flag(st, op)->set(paused);
  return Answer::null();
}

Answer cmd_fs_op_done(AppState& st, const CommandCall& call) {
  QV_TRY(op, Args(call).u32("op"));
  // Removes both flags; bodies already holding them keep their values, and a later lookup starts
  // from a new flag.
  op_forget(st, op);
  return Answer::null();
}

Answer cmd_fs_abs(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(local, resolve_drive_path(st, drive, path));
  return Answer::json(Json(lossy_utf8(local)));
}

Answer cmd_fs_locate(AppState& st, const CommandCall& call) {
  QV_TRY(paths, Args(call).texts("paths"));
  OJson out = OJson::array();
  // One entry per input, in order, with null where the path maps to no drive, so the answers line
  // up with the request.
  for (const auto& p : paths) {
    auto loc = locate_path(st, p);
    out.push_back(loc ? location_json(*loc) : OJson(nullptr));
  }
  return Answer::json(out);
}

Answer cmd_fs_info(AppState& st, const CommandCall&) {
  auto drives = list_drives(st);
  // The JSON is built as text; home is the home folder's drive location, or null when it has none.
  std::string out = "{\"platform\":\"linux\",\"drives\":[";
  for (size_t i = 0; i < drives.size(); ++i) {
    if (i) out += ',';
    serialize_drive(drives[i], out);
  }
  out += "],\"home\":";
  auto home = home_folder();
  std::optional<DriveLocation> loc;
  if (home) {
    auto r = locate_path(st, *home);
    if (r) loc = std::move(r).value();
  }
  out += loc ? location_json(*loc).dump() : "null";
  std::string user;
  const char* un = std::getenv("USERNAME");
  const char* u = std::getenv("USER");
  // USERNAME wins over USER, and a value that is not valid UTF-8 is skipped; with neither, the
  // user is an empty string.
  if (un && valid_utf8(un)) user = un;
  else if (u && valid_utf8(u)) user = u;
  out += ",\"user\":" + Json(user).dump() + ",\"sep\":\"/\",\"version\":\"2.9.51\"}";
  return Answer::json_text(std::move(out));
}

Answer cmd_sys_env_vars(AppState&, const CommandCall& call) {
  QV_TRY(names, Args(call).texts("names"));
  OJson out = OJson::array();
  for (const auto& n : names) {
    // Names that getenv cannot look up, empty or containing '=' or NUL, answer null like unset
    // ones.
    if (n.empty() || n.find('=') != std::string::npos || n.find('\0') != std::string::npos) {
      out.push_back(nullptr);
      continue;
    }
    const char* v = std::getenv(n.c_str());
    if (!v || !valid_utf8(v)) out.push_back(nullptr);
    else out.push_back(std::string(v));
  }
  return Answer::json(out);
}

Answer cmd_fs_add_share(AppState& st, const CommandCall& call) {
  QV_TRY(unc, Args(call).text("unc"));
  // add_share answers the stored drive when the share is already known.
  QV_TRY(d, add_share(st, unc));
  std::string out;
  serialize_drive(d, out);
  return Answer::json_text(std::move(out));
}

}  // namespace qv
