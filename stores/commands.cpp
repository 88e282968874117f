#include "app/args.hpp"
#include "app/handlers.hpp"
#include "stores/sizes.hpp"
#include "stores/tags.hpp"
#include "stores/upkeep.hpp"

// Command adapters of the tag and folder-size commands: read the arguments in order,
// run the store work (already on a pool thread), answer JSON or the error text.
namespace qv {

namespace {
OJson size_json(const FolderSize& s) {
  OJson j = OJson::object();
  j["size"] = s.size;
  j["files"] = s.files;
  j["dirs"] = s.dirs;
  return j;
}
}  // namespace

Answer cmd_tags_set(AppState&, const CommandCall& call) {
  Args a(call);
  auto path = a.text("path");
  if (!path) return Err{path.error()};
  auto tags = a.texts("tags");
  if (!tags) return Err{tags.error()};
  auto done = set_tags(*path, *tags);
  if (!done) return Err{done.error()};
  return Answer::null();
}

Answer cmd_tags_all(AppState&, const CommandCall& call) {
  auto tags = all_tags();
  if (!tags) return Err{tags.error()};
  return Answer::json(Json(*tags));
}

Answer cmd_tags_move(AppState&, const CommandCall& call) {
  Args a(call);
  auto from = a.text("from");
  if (!from) return Err{from.error()};
  auto to = a.text("to");
  if (!to) return Err{to.error()};
  // Every stored path lies within an empty or root folder: such a move would rewrite
  // every tag of every drive.
  if (from->find_first_not_of("/\\") == std::string::npos)
    return Err{"The tags of the root folder cannot be moved: name the folder that was renamed or moved."};
  auto moved = move_tag_rows(*from, *to);
  if (!moved) return Err{moved.error()};
  return Answer::json(Json(*moved));
}

Answer cmd_fs_sizes(AppState& st, const CommandCall& call) {
  Args a(call);
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  auto names = a.texts("names");
  if (!names) return Err{names.error()};
  auto sizes = fs_sizes_blocking(st, *drive, *path, *names);
  if (!sizes) return Err{sizes.error()};
  OJson out = OJson::array();
  for (const auto& n : *sizes) {
    OJson j = OJson::object();
    j["name"] = n.name;
    j["size"] = n.size.size;
    j["files"] = n.size.files;
    j["dirs"] = n.size.dirs;
    out.push_back(std::move(j));
  }
  return Answer::json(out);
}

Answer cmd_fs_du(AppState& st, const CommandCall& call) {
  Args a(call);
  auto drive = a.text("drive");
  if (!drive) return Err{drive.error()};
  auto path = a.texts("path");
  if (!path) return Err{path.error()};
  auto op = a.u32("op");
  if (!op) return Err{op.error()};
  auto fresh = a.opt_flag("fresh");
  if (!fresh) return Err{fresh.error()};
  auto size = fs_du_blocking(st, *drive, *path, *op, fresh->value_or(false));
  if (!size) return Err{size.error()};
  return Answer::json(size_json(*size));
}

}  // namespace qv
