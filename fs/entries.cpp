/*
 * Builds listing entries from file status and appends them as JSON text straight into one output
 * string, without building JSON objects. Only a double that is not a whole number below 2^53 goes
 * through nlohmann::json.
 */
#include "fs/entries.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace qv {

double time_ms(std::int64_t sec, std::int64_t nsec) {
  if (nsec < 0 || nsec >= 1000000000 || sec < 0) return 0;
  // __int128 keeps sec * 1000 from overflowing for any 64-bit seconds. For example, sec 12 and
  // nsec 999600000 give 12000 + 999 = 12999.
  __int128 ms = static_cast<__int128>(sec) * 1000 + nsec / 1000000;
  return static_cast<double>(ms);
}

FsEntry entry_from_metadata(std::string name, const struct stat& sb) {
  FsEntry e;
  e.name = std::move(name);
  e.is_dir = S_ISDIR(sb.st_mode);
  // A folder reports size 0 whatever st_size holds.
  e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(sb.st_size);
  e.mtime = mtime_ms(sb);
  return e;
}

void append_json_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  // Names are long runs of plain bytes: find each run with one table test per byte and
  // copy it whole.
  static const auto plain = [] {
    std::array<bool, 256> t{};
    // Every byte from 0x20 up is plain except quote and backslash, including bytes of 0x80 and
    // above inside UTF-8 sequences. Control bytes below 0x20 stay false and end a run.
    for (int c = 0x20; c < 256; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
  }();
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && plain[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double v) {
  // Whole values below 2^53 are the common case (times in milliseconds): write them
  // directly; anything else goes through the JSON writer's own number form.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    out.append(buf, r.ptr);
    out += ".0";
    return;
  }
  out += nlohmann::json(v).dump();
}

void serialize_entry(const FsEntry& e, std::string& out) {
  out += "{\"name\":";
  append_json_string(out, e.name);
  out += e.is_dir ? ",\"isDir\":true,\"size\":" : ",\"isDir\":false,\"size\":";
  char buf[24];
  // The size is an unsigned integer and gets no ".0".
  auto r = std::to_chars(buf, buf + sizeof buf, e.size);
  out.append(buf, r.ptr);
  out += ",\"mtime\":";
  append_json_double(out, e.mtime);
  out += e.hidden ? ",\"hidden\":true" : ",\"hidden\":false";
  if (e.link) out += ",\"link\":true";
  out.push_back('}');
}

}  // namespace qv
