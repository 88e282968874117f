/*
 * Finds or makes a private folder for staging upload chunks, then names a staging file in it. With
 * an absolute XDG_RUNTIME_DIR, both nested folders under it are made (or found) with mode 0700 on
 * every call. Otherwise one mkdtemp folder per process is kept, guarded by a mutex and made anew
 * if it has gone. Before the folder is returned, lstat checks that it is a directory owned by the
 * effective user with no group or other permission bits.
 */
#include "remote/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "app/errors.hpp"

namespace qv {

namespace {

std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An unset or relative value yields an empty string, which callers treat as unset.
  if (!v || v[0] != '/') return {};
  return v;
}

Status check_private(const std::string& dir) {
  struct stat sb {};
  // lstat rather than stat, so a symbolic link is judged as itself and fails the directory test
  // instead of being followed.
  if (::lstat(dir.c_str(), &sb) != 0)
    return err(fmt::format("Cannot use the upload staging folder {}: {} (os error {})", dir, system_message(errno), errno));
  // Any group or other bit rejects the folder: mode 0755 gives 0755 & 077 = 055, which is not
  // zero.
  if (!S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid() || (sb.st_mode & 077) != 0)
    return err(fmt::format("The upload staging folder {} is not a private folder of this user; it is not used", dir));
  return {};
}

Status make_private(const std::string& dir) {
  // EEXIST is accepted, so an existing entry of any owner or mode passes here and is left to
  // check_private.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err(fmt::format("Cannot make the upload staging folder {}: {} (os error {})", dir, system_message(errno), errno));
  return {};
}

}  // namespace

Result<std::string> upload_staging_folder() {
  const std::string runtime = absolute_env("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    const std::string app = runtime + "/Quorvantile";
    QV_CHECK(make_private(app));
    const std::string dir = app + "/uploads";
    QV_CHECK(make_private(dir));
    QV_CHECK(check_private(dir));
    return dir;
  }
  // One folder per process, made once; an empty or relative TMPDIR counts as unset.
  static std::mutex mu;
  static std::string made;
  std::lock_guard lock(mu);
  // A temporary-file cleaner may take the folder while we run; every later chunked write
  // would then fail, so a folder that has gone is made anew.
  if (!made.empty()) {
    struct stat sb {};
    // Only ENOENT clears the name; any other lstat failure keeps it, and check_private reports
    // that failure.
    if (::lstat(made.c_str(), &sb) != 0 && errno == ENOENT) made.clear();
  }
  if (made.empty()) {
    std::string base = absolute_env("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string tmpl = base + "/quorvantile-uploads-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
      return err(fmt::format("Cannot make the upload staging folder in {}: {} (os error {})", base,
                             system_message(errno), errno));
    made = tmpl;
  }
  QV_CHECK(check_private(made));
  return made;
}

Result<std::string> upload_staging_path(const std::string& tag) {
  // The tag is checked before any folder is touched; for example "ab12" gives
  // "<folder>/zq-up-ab12".
  if (tag.empty() || tag.size() > 64) return err("Invalid tag");
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return err("Invalid tag");
  QV_TRY(dir, upload_staging_folder());
  return dir + "/zq-up-" + tag;
}

}  // namespace qv
