#include "fs/chunked_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/chunk_header.hpp"
#include "fs/fileio.hpp"

namespace qv {

namespace {

bool valid_tag(const std::string& tag) {
  if (tag.empty()) return false;
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<WriteHdr> parse_write_header(const std::string& value) {
  WriteHdr h;
  QV_CHECK(read_chunk_header(value, "WriteHdr",
                             {{"drive", [&](const Json& j) { return header_text(j, h.drive); }},
                              {"path", [&](const Json& j) { return header_texts(j, h.path); }},
                              {"tag", [&](const Json& j) { return header_text(j, h.tag); }},
                              {"append", [&](const Json& j) { return header_flag(j, h.append); }},
                              {"last", [&](const Json& j) { return header_flag(j, h.last); }},
                              {"mtime", [&](const Json& j) { return header_number(j, h.mtime); }}}));
  return h;
}

Status write_chunk(AppState& st, const WriteHdr& hdr, const std::uint8_t* data, std::size_t size) {
  if (hdr.path.empty()) return err("Invalid path");
  QV_TRY(target, resolve_drive_path(st, hdr.drive, hdr.path));
  if (hdr.tag.size() > 32 || !valid_tag(hdr.tag)) return err("Bad write tag");
  struct stat sb{};
  if (::stat(target.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return err("A folder with this name exists");
  std::string parent = parent_of(target);
  if (parent.empty()) return err("Invalid path");
  if (auto s = make_folders(parent); !s) return s;

  const std::string part = part_file_path(target, hdr.tag);
  auto opened = open_part_write(part, hdr.append);
  if (!opened) {
    if (hdr.append && opened.error() == "Not found")
      return err("The partial file of this write is gone; start the write again.");
    ::unlink(part.c_str());
    return err(opened.error());
  }
  UniqueFd fd = std::move(opened).value();
  auto fail = [&](const std::string& text) -> Status {
    fd.reset();
    ::unlink(part.c_str());
    return err(text);
  };
  // A time the drive cannot hold is refused before any byte is written, not after the
  // whole file went in.
  if (auto s = set_checked_mtime_ms(fd.get(), hdr.mtime); !s) return fail(s.error());
  if (auto s = write_all(fd.get(), data, size); !s) return fail(s.error());
  if (!hdr.last) return {};

  // The time goes onto the descriptor we wrote through, so nothing swapped in at the
  // part file's name can receive it; a failure to set it costs only the time.
  (void)set_mtime_only_ms(fd.get(), hdr.mtime);
  // Data that never reached the disk must not replace the old target.
  if (auto s = sync_file(fd.get()); !s) return fail(s.error());
  fd.reset();
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return err(io_error_text(e));
  }
  return {};
}

Status abort_write(AppState& st, const std::string& drive, const std::vector<std::string>& path,
                   const std::string& tag) {
  QV_TRY(target, resolve_drive_path(st, drive, path));
  if (!valid_tag(tag)) return {};
  ::unlink(part_file_path(target, tag).c_str());
  return {};
}

}  // namespace qv
