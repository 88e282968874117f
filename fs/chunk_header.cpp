/*
 * Reads one chunk header value into caller-supplied fields and supplies the per-type field
 * readers. read_chunk_header refuses any byte outside tab and printable ASCII, percent-decodes the
 * rest, checks the result is UTF-8 and parses it as JSON while noting repeated declared keys. Each
 * field's JSON value then goes to that field's read callback, by position from an array or by name
 * from an object. Every fault text ends with a line and column from position_text.
 */
#include "fs/chunk_header.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "app/args.hpp"
#include "app/utf8.hpp"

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
    // Only a '%' followed by two hex digits is decoded, as "a%2Cb" to "a,b"; a malformed escape
    // such as "%zz" is kept as is.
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

Err mismatch(const Json& x, const char* want) {
  return err(fmt::format("invalid type: {}, expected {}", describe_json_value(x), want));
}

}  // namespace

Status header_text(const Json& j, std::string& out) {
  if (!j.is_string()) return mismatch(j, "a string");
  out = j.get<std::string>();
  return {};
}

Status header_texts(const Json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return mismatch(j, "a sequence");
  out.clear();
  for (const auto& e : j) {
    if (!e.is_string()) return mismatch(e, "a string");
    out.push_back(e.get<std::string>());
  }
  return {};
}

Status header_flag(const Json& j, bool& out) {
  if (!j.is_boolean()) return mismatch(j, "a boolean");
  out = j.get<bool>();
  return {};
}

Status header_number(const Json& j, double& out) {
  // Integers pass as well, since is_number covers them.
  if (!j.is_number()) return mismatch(j, "f64");
  out = j.get<double>();
  return {};
}

Status header_u32(const Json& j, std::uint32_t& out) {
  // Only unsigned integers up to 0xffffffff fit; negative or larger integers get an invalid-value
  // text, other types the type text.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= 0xffffffffu) {
    out = static_cast<std::uint32_t>(j.get<std::uint64_t>());
    return {};
  }
  if (j.is_number_integer()) return err(fmt::format("invalid value: integer `{}`, expected u32", j.dump()));
  return mismatch(j, "u32");
}

Status read_chunk_header(const std::string& value, const char* record_name, const std::vector<HeaderField>& fields) {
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
      // Only top-level keys naming a declared field count; unknown keys may repeat, and only the
      // first repeat is kept.
      if (ev == OJson::parse_event_t::key && depth == 1 && parsed.is_string() && !duplicate) {
        const auto& k = parsed.get_ref<const std::string&>();
        bool known = false;
        for (const auto& f : fields) known = known || k == f.name;
        if (known && !keys.insert(k).second) duplicate = k;
      }
      return true;
    });
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Keeps the reader's message after the ": " that follows its "column" text, then appends our
    // own position one byte before the reader's byte count.
    auto colon = what.find(": ", what.find("column"));
    std::string msg = colon == std::string::npos ? what : what.substr(colon + 2);
    return err(msg + position_text(text, e.byte > 0 ? e.byte - 1 : 0));
  }
  const std::string at_end = position_text(text, text.size());
  // Checked after a successful parse, so a syntax fault wins over a repeated field.
  if (duplicate && doc.is_object()) return err(fmt::format("duplicate field `{}`", *duplicate) + at_end);
  const std::size_t n = fields.size();
  if (doc.is_array()) {
    if (doc.size() != n)
      return err(fmt::format("invalid length {}, expected struct {} with {} elements", doc.size(), record_name, n) +
                 at_end);
    for (std::size_t i = 0; i < n; ++i) {
      auto s = fields[i].read(Json(doc[i]));
      if (!s) return err(s.error() + at_end);
    }
    return {};
  }
  if (!doc.is_object())
    return err(fmt::format("invalid type: {}, expected struct {}", describe_json_value(Json(doc)), record_name) +
               at_end);
  std::vector<bool> seen(n, false);
  // Unknown keys match no field and are skipped; a read fault stops at the first bad field in
  // object order.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    for (std::size_t i = 0; i < n; ++i) {
      if (it.key() != fields[i].name) continue;
      seen[i] = true;
      auto s = fields[i].read(Json(it.value()));
      if (!s) return err(s.error() + at_end);
    }
  }
  // Missing fields are reported in declaration order, the first only.
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i]) return err(fmt::format("missing field `{}`", fields[i].name) + at_end);
  return {};
}

}  // namespace qv
