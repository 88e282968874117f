#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "stores/sizes.hpp"
#include "stores/tags.hpp"
#include "stores/upkeep.hpp"

// Command adapters of the tag and stored folder-size commands: read the arguments in
// order, run the store work (already on a pool thread), answer JSON or the error text.
namespace qv {

Answer cmd_tags_set(AppState&, const CommandCall& call) {
  Args a(call);
  QV_TRY(path, a.text("path"));
  QV_TRY(tags, a.texts("tags"));
  QV_CHECK(set_tags(path, tags));
  return Answer::null();
}

Answer cmd_tags_all(AppState&, const CommandCall& call) {
  QV_TRY(tags, all_tags());
  return Answer::json(Json(tags));
}

Answer cmd_tags_move(AppState&, const CommandCall& call) {
  Args a(call);
  QV_TRY(from, a.text("from"));
  QV_TRY(to, a.text("to"));
  // Every stored path lies within an empty or root folder: such a move would rewrite
  // every tag of every drive.
  if (from.find_first_not_of("/\\") == std::string::npos)
    return Err{"The tags of the root folder cannot be moved: name the folder that was renamed or moved."};
  QV_TRY(moved, move_tag_rows(from, to));
  return Answer::json(Json(moved));
}

Answer cmd_fs_sizes(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_LOCATION(a, drive, path);
  QV_TRY(names, a.texts("names"));
  QV_TRY(local, resolve_drive_path(st, drive, path));
  OJson out = OJson::array();
  for (const auto& n : fs_sizes_blocking(local, names)) {
    OJson j = OJson::object();
    j["name"] = n.name;
    j["size"] = n.size.size;
    j["files"] = n.size.files;
    j["dirs"] = n.size.dirs;
    out.push_back(std::move(j));
  }
  return Answer::json(out);
}

}  // namespace qv
