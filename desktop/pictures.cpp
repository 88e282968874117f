/*
 * Validates the arguments of the file-icon and video-picture commands, resolves the drive location
 * and answers that there is no picture. Icons give a JSON array with one null per item; a video
 * frame gives null; a thumbnail gives an object whose image and why are both null. For icons, only
 * items whose extension is per-file are resolved, and their failures are ignored; the video
 * commands return resolution errors to the caller.
 */
#include "desktop/pictures.hpp"

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"

namespace qv {

// For "a/b.c/d.e" the cut falls after the last slash, so last is "d.e" and the result is "e";
// ".bashrc" (dot at 0) and "notes." (dot at the end) give empty, while "..x" gives "x".
std::string_view file_extension(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  return last.substr(dot + 1);
}

// Only ASCII letters are lowered, so "APPREF-MS" matches; the comparison is exact, so "exe " with
// a space does not.
bool is_per_file_extension(std::string_view ext) {
  std::string low(ext);
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* e : {"exe", "ico", "lnk", "url", "cur", "ani", "scr", "cpl", "msc", "website", "appref-ms"})
    if (low == e) return true;
  return false;
}

Answer cmd_sys_file_icons(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(items, a.texts("items"));
  QV_TRY(px, a.u32("px"));
  (void)px;
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    // Only a per-file item names a file; it is resolved as the icon source would need it,
    // and a failure leaves the type's icon. There is no source on this system either way.
    if (!(item.size() > 0 && item[0] == '.')) {
      auto ext = file_extension(item);
      if (!ext.empty() && is_per_file_extension(ext)) {
        std::vector<std::string> comps = path;
        size_t at = 0;
        // Splits the item on "/" and skips empty pieces, adding each piece to the folder path:
        // "a/b.lnk" under {"x"} gives {"x","a","b.lnk"}; the loop ends once at passes size.
        while (at <= item.size()) {
          size_t next = item.find('/', at);
          if (next == std::string::npos) next = item.size();
          if (next > at) comps.push_back(item.substr(at, next - at));
          at = next + 1;
        }
        (void)resolve_drive_path(st, drive, comps);
      }
    }
    // Every item yields null, so the array always has as many entries as there are items.
    out += i ? ",null" : "null";
  }
  out += "]";
  return Answer::json_text(std::move(out));
}

Answer cmd_sys_video_frame(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(share, a.number("share"));
  QV_TRY(px, a.u32("px"));
  (void)share;
  (void)px;
  // A bad drive or an invalid name returns here as an error, even though success answers only
  // null.
  QV_TRY(local, resolve_drive_path(st, drive, path));
  (void)local;
  return Answer::null();
}

Answer cmd_sys_video_thumb(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(px, a.u32("px"));
  (void)px;
  QV_TRY(local, resolve_drive_path(st, drive, path));
  (void)local;
  return Answer::json_text("{\"image\":null,\"why\":null}");
}

}  // namespace qv
