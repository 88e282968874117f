#include "fs/chunked_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/drives.hpp"
#include "app/errors.hpp"
#include "fs/fileio.hpp"

namespace qv {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Line and column (1-based) just after byte `pos` of text.
std::string position_text(const std::string& text, std::size_t pos) {
  if (pos > text.size()) pos = text.size();
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}

constexpr const char* kFields[] = {"drive", "path", "tag", "append", "last", "mtime"};

Status read_field(WriteHdr& h, int idx, const OJson& v) {
  auto mismatch = [&](const Json& x, const char* want) {
    return err(fmt::format("invalid type: {}, expected {}", describe_json_value(x), want));
  };
  const Json j = v;  // plain form for the shared type description
  switch (idx) {
    case 0:
      if (!j.is_string()) return mismatch(j, "a string");
      h.drive = j.get<std::string>();
      return {};
    case 1:
      if (!j.is_array()) return mismatch(j, "a sequence");
      h.path.clear();
      for (const auto& e : j) {
        if (!e.is_string()) return mismatch(e, "a string");
        h.path.push_back(e.get<std::string>());
      }
      return {};
    case 2:
      if (!j.is_string()) return mismatch(j, "a string");
      h.tag = j.get<std::string>();
      return {};
    case 3:
    case 4:
      if (!j.is_boolean()) return mismatch(j, "a boolean");
      (idx == 3 ? h.append : h.last) = j.get<bool>();
      return {};
    default:
      if (!j.is_number()) return mismatch(j, "f64");
      h.mtime = j.get<double>();
      return {};
  }
}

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
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 32 && c <= 126))) return err("failed to convert header to a str");
  }
  const std::string text = percent_decode(value);
  if (auto fault = utf8_fault(text)) return err(*fault);

  // The reader keeps the last of two equal keys; a repeated field is an error here.
  std::optional<std::string> duplicate;
  std::set<std::string> keys;
  OJson doc;
  try {
    doc = OJson::parse(text, [&](int depth, OJson::parse_event_t ev, OJson& parsed) {
      if (ev == OJson::parse_event_t::key && depth == 1 && parsed.is_string() && !duplicate) {
        const auto& k = parsed.get_ref<const std::string&>();
        bool known = false;
        for (const char* f : kFields) known = known || k == f;
        if (known && !keys.insert(k).second) duplicate = k;
      }
      return true;
    });
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    auto colon = what.find(": ", what.find("column"));
    std::string msg = colon == std::string::npos ? what : what.substr(colon + 2);
    return err(msg + position_text(text, e.byte > 0 ? e.byte - 1 : 0));
  }
  const std::string at_end = position_text(text, text.size());
  if (duplicate && doc.is_object()) return err(fmt::format("duplicate field `{}`", *duplicate) + at_end);
  WriteHdr h;
  if (doc.is_array()) {
    if (doc.size() != 6)
      return err(fmt::format("invalid length {}, expected struct WriteHdr with 6 elements", doc.size()) + at_end);
    for (int i = 0; i < 6; ++i) {
      auto s = read_field(h, i, doc[static_cast<std::size_t>(i)]);
      if (!s) return err(s.error() + at_end);
    }
    return h;
  }
  if (!doc.is_object())
    return err(fmt::format("invalid type: {}, expected struct WriteHdr", describe_json_value(Json(doc))) + at_end);
  bool seen[6] = {};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    for (int i = 0; i < 6; ++i) {
      if (it.key() != kFields[i]) continue;
      seen[i] = true;
      auto s = read_field(h, i, it.value());
      if (!s) return err(s.error() + at_end);
    }
  }
  for (int i = 0; i < 6; ++i)
    if (!seen[i]) return err(fmt::format("missing field `{}`", kFields[i]) + at_end);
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
