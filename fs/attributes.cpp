/*
 * Reads and changes a file's attributes in the terms of the attribute dialog. read_attr_change
 * turns the change argument, an object or a six-element array, into an AttrChange through
 * read_member, using kKeys' order as the field index. apply_attr_change sets both times first and
 * then the write bits. read_attributes_json reports them again, with hidden, system and archive
 * always false.
 */
#include "fs/attributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/errors.hpp"
#include "fs/entries.hpp"
#include "fs/fileio.hpp"

namespace qv {

namespace {

// The order matters: index 0 to 3 are the boolean flags, 4 is mtime and 5 is atime, both for array
// positions and for read_member.
constexpr const char* kKeys[] = {"readonly", "hidden", "system", "archive", "mtime", "atime"};

Status read_member(AttrChange& c, int idx, const Json& v) {
  // A null value leaves the field unset, and so unchanged.
  if (v.is_null()) return {};
  if (idx < 4) {
    if (!v.is_boolean())
      return err(fmt::format("invalid type: {}, expected a boolean", describe_json_value(v)));
    std::optional<bool>* flags[] = {&c.readonly, &c.hidden, &c.system, &c.archive};
    *flags[idx] = v.get<bool>();
    return {};
  }
  if (!v.is_number()) return err(fmt::format("invalid type: {}, expected f64", describe_json_value(v)));
  (idx == 4 ? c.mtime : c.atime) = v.get<double>();
  return {};
}

void append_time(std::string& out, const timespec& t) {
  append_json_double(out, time_ms(t.tv_sec, t.tv_nsec));
}

// The time a change gives, or the item's current one when it gives none above 0.
Result<timespec> new_time(const std::optional<double>& v, const timespec& current, const char* what) {
  // A value of 0 or below keeps the current time. checked_timespec_from_ms refuses a time outside
  // the range a drive can hold.
  if (v && *v > 0) return checked_timespec_from_ms(*v, what);
  return current;
}

}  // namespace

Result<AttrChange> read_attr_change(const Args& a, const char* key) {
  auto rec = a.record(key);
  if (!rec) return Err{rec.error()};
  const Json& v = rec.value();
  AttrChange c;
  if (v.is_array()) {
    // An array must have exactly six elements. Five gives "invalid length 5, expected struct
    // Change with 6 elements".
    if (v.size() != 6)
      return a.fail(key, fmt::format("invalid length {}, expected struct Change with 6 elements", v.size()));
    for (int i = 0; i < 6; ++i)
      if (auto s = read_member(c, i, v[static_cast<std::size_t>(i)]); !s) return a.fail(key, s.error());
    return c;
  }
  if (!v.is_object())
    return a.fail(key, fmt::format("invalid type: {}, expected struct Change", describe_json_value(v)));
  for (int i = 0; i < 6; ++i) {
    auto it = v.find(kKeys[i]);
    if (it == v.end()) continue;
    if (auto s = read_member(c, i, *it); !s) return a.fail(key, s.error());
  }
  return c;
}

Result<std::string> read_attributes_json(const std::string& path) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0) return err(io_error_text(errno));
  // Read-only only when no one has a write bit, so 0464 is not read-only because of the group
  // write bit.
  std::string out = (sb.st_mode & 0222) == 0 ? "{\"readonly\":true" : "{\"readonly\":false";
  out += ",\"hidden\":false,\"system\":false,\"archive\":false,\"mtime\":";
  append_time(out, sb.st_mtim);
  out += ",\"atime\":";
  append_time(out, sb.st_atim);
  out += '}';
  return out;
}

Status apply_attr_change(const std::string& path, const AttrChange& c) {
  // Both times are always written together. The one not asked for is written back from stat, to
  // the nanosecond.
  if (c.mtime || c.atime) {
    struct stat sb{};
    if (::stat(path.c_str(), &sb) != 0) return err(io_error_text(errno));
    QV_TRY(atime, new_time(c.atime, sb.st_atim, "access time"));
    QV_TRY(mtime, new_time(c.mtime, sb.st_mtim, "modification time"));
    timespec ts[2] = {atime, mtime};
    // Set by path rather than through an opened descriptor: opening a FIFO would wait
    // for a writer and opening a device may act on it. Links are followed as for open.
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return err(io_error_text(errno));
    // Read again to see whether the drive stored the times as given.
    struct stat now{};
    if (::stat(path.c_str(), &now) == 0) {
      auto kept = check_time_kept(ts[0], now.st_atim, "access time");
      if (kept) kept = check_time_kept(ts[1], now.st_mtim, "modification time");
      if (!kept) {
        // The drive clamped the time to its range: the item keeps the times it had.
        timespec old[2] = {sb.st_atim, sb.st_mtim};
        (void)::utimensat(AT_FDCWD, path.c_str(), old, 0);
        return kept;
      }
    }
  }
  if (c.readonly) {
    struct stat sb{};
    if (::stat(path.c_str(), &sb) != 0) return err(io_error_text(errno));
    // The mask keeps the setuid, setgid and sticky bits and drops the type bits that chmod does
    // not take.
    mode_t mode = sb.st_mode & 07777;
    // Setting read-only clears every write bit, but clearing it adds only the owner's, so 0664
    // becomes 0444 and then 0644.
    mode = *c.readonly ? (mode & ~mode_t{0222}) : (mode | 0200);
    if (::chmod(path.c_str(), mode) != 0) return err(io_error_text(errno));
  }
  return {};
}

}  // namespace qv
