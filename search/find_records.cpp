/*
 * Reads the fs_find argument records from JSON and writes its stream events as JSON text.
 * RecordReader wraps one record, given either as an object keyed by member name or as an array in
 * member order. The read_* functions use it through QV_READ and stop at the first member that
 * fails, so the error describes that member. The writers append members in a fixed order with
 * small number helpers instead of building a JSON tree.
 */
#include "search/find_records.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <initializer_list>
#include <limits>

#include "app/args.hpp"

namespace qv {

namespace {

// Builds the "invalid type: X, expected Y" text, e.g. "invalid type: null, expected a boolean".
std::string mismatch(const Json& v, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// One record's members, by name (object form) or by position (array form).
class RecordReader {
 public:
  // An array may be shorter than the member list, with its missing tail taking defaults, but not
  // longer. Any other JSON type fails with "expected struct <record>". Keys of the object form
  // that are not listed are never looked at, so they are ignored.
  static Result<RecordReader> open(const Json& v, const char* record, std::initializer_list<const char*> members) {
    std::string wanted = fmt::format("struct {}", record);
    if (!v.is_object() && !v.is_array()) return err(mismatch(v, wanted.c_str()));
    if (v.is_array() && v.size() > members.size())
      return err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return RecordReader(v, record, members);
  }

  // The member, or nullptr when it is missing.
  const Json* get(size_t index) const {
    // The array form looks up by index and the object form by the member's name at that index, so
    // the order of members_ is the positional order.
    if (v_->is_array()) return index < v_->size() ? &(*v_)[index] : nullptr;
    auto it = v_->find(members_[index]);
    return it == v_->end() ? nullptr : &*it;
  }

  // The array form reports a short array; for example, [3] for Age gives "invalid length 1,
  // expected struct Age with 2 elements". The object form names the key instead.
  Err missing(size_t index) const {
    if (v_->is_array())
      return err(fmt::format("invalid length {}, expected struct {} with {} elements", v_->size(), record_,
                             members_.size()));
    return err(fmt::format("missing field `{}`", members_[index]));
  }

  // A missing boolean takes the default, but a null that is present is a type error, not the
  // default.
  Result<bool> boolean(size_t i, bool dflt) const {
    const Json* m = get(i);
    if (!m) return dflt;
    if (!m->is_boolean()) return err(mismatch(*m, "a boolean"));
    return m->get<bool>();
  }
  // Without a default, a missing member fails, and a null is rejected as not a string.
  Result<std::string> text(size_t i, std::optional<std::string> dflt) const {
    const Json* m = get(i);
    if (!m) {
      if (dflt) return *dflt;
      return missing(i);
    }
    if (!m->is_string()) return err(mismatch(*m, "a string"));
    return m->get<std::string>();
  }
  Result<double> number(size_t i, std::optional<double> dflt) const {
    const Json* m = get(i);
    if (!m) {
      if (dflt) return *dflt;
      return missing(i);
    }
    if (!m->is_number()) return err(mismatch(*m, "f64"));
    return m->get<double>();
  }
  // Always required; every element must be a string, and the first element that is not stops the
  // read.
  Result<std::vector<std::string>> texts(size_t i) const {
    const Json* m = get(i);
    if (!m) return missing(i);
    if (!m->is_array()) return err(mismatch(*m, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : *m) {
      if (!e.is_string()) return err(mismatch(e, "a string"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  Result<std::int32_t> i32(size_t i, std::int32_t dflt) const {
    const Json* m = get(i);
    if (!m) return dflt;
    // Unsigned values are checked first, so a large positive value is compared as uint64 and never
    // converted to int64; for example, 3000000000 fails with the i32 range message.
    if (m->is_number_unsigned()) {
      auto x = m->get<std::uint64_t>();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return err(fmt::format("invalid value: integer `{}`, expected i32", x));
      return static_cast<std::int32_t>(x);
    }
    if (m->is_number_integer()) {
      auto x = m->get<std::int64_t>();
      if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
        return err(fmt::format("invalid value: integer `{}`, expected i32", x));
      return static_cast<std::int32_t>(x);
    }
    // A float such as 2.0 ends up here even when it is whole, because it is neither integer kind.
    return err(mismatch(*m, "i32"));
  }

 private:
  RecordReader(const Json& v, const char* record, std::initializer_list<const char*> members)
      : v_(&v), record_(record), members_(members) {}
  // Points at the JSON the reader was opened on, so the reader must not outlive that value.
  const Json* v_;
  const char* record_;
  std::vector<const char*> members_;
};

// Like QV_TRY, but it assigns into an existing lvalue such as a struct field, and it returns the
// error from the enclosing function; the do-while keeps it a single statement.
#define QV_READ(var, expr)                         \
  do {                                             \
    auto read_ = (expr);                           \
    if (!read_.ok()) return Err{read_.error()};    \
    var = std::move(read_).value();                \
  } while (0)

Result<Root> read_root(const Json& v) {
  QV_TRY(r, RecordReader::open(v, "Root", {"drive", "path", "label"}));
  Root out;
  QV_READ(out.drive, r.text(0, std::nullopt));
  QV_READ(out.path, r.texts(1));
  QV_READ(out.label, r.text(2, std::nullopt));
  return out;
}

Result<TextOpts> read_text_opts(const Json& v) {
  QV_TRY(r, RecordReader::open(v, "TextOpts",
                               {"wholeWords", "caseSensitive", "regex", "hex", "negate", "ansi", "ascii", "utf16",
                                "utf8", "office"}));
  TextOpts o;
  // The pointers follow the member names above in the same order, and the loop count of 10 must
  // match both lists.
  bool* fields[] = {&o.wholeWords, &o.caseSensitive, &o.regex, &o.hex, &o.negate,
                    &o.ansi,       &o.ascii,         &o.utf16, &o.utf8, &o.office};
  for (size_t i = 0; i < 10; ++i) {
    QV_READ(*fields[i], r.boolean(i, false));
  }
  return o;
}

Result<DateBetween> read_date_between(const Json& v) {
  QV_TRY(r, RecordReader::open(v, "DateBetween", {"from", "to"}));
  DateBetween d;
  QV_READ(d.from, r.number(0, 0.0));
  QV_READ(d.to, r.number(1, 0.0));
  return d;
}

Result<Age> read_age(const Json& v) {
  QV_TRY(r, RecordReader::open(v, "Age", {"n", "unit"}));
  Age a;
  QV_READ(a.n, r.number(0, std::nullopt));
  QV_READ(a.unit, r.text(1, std::nullopt));
  return a;
}

Result<SizeFilter> read_size_filter(const Json& v) {
  QV_TRY(r, RecordReader::open(v, "SizeFilter", {"op", "value", "value2", "unit"}));
  SizeFilter s;
  QV_READ(s.op, r.text(0, std::nullopt));
  QV_READ(s.value, r.number(1, std::nullopt));
  QV_READ(s.value2, r.number(2, std::nullopt));
  QV_READ(s.unit, r.text(3, std::nullopt));
  return s;
}

Result<Attrs> read_attrs(const Json& v) {
  QV_TRY(r, RecordReader::open(v, "Attrs",
                               {"archive", "hidden", "directory", "encrypted", "readonly", "system", "compressed"}));
  Attrs a;
  // The same pattern as the text options: seven flags in the order of their names.
  bool* fields[] = {&a.archive, &a.hidden, &a.directory, &a.encrypted, &a.readonly, &a.system, &a.compressed};
  for (size_t i = 0; i < 7; ++i) {
    QV_READ(*fields[i], r.boolean(i, false));
  }
  return a;
}

Result<Dupes> read_dupes(const Json& v) {
  QV_TRY(r, RecordReader::open(v, "Dupes", {"name", "size", "contents"}));
  Dupes d;
  QV_READ(d.name, r.boolean(0, false));
  QV_READ(d.size, r.boolean(1, false));
  QV_READ(d.contents, r.boolean(2, false));
  return d;
}

// An optional member: missing or null is absent.
template <class T, class F>
Status read_optional(const RecordReader& r, size_t i, std::optional<T>& out, F read) {
  // Missing and null both leave out untouched, meaning absent; any other value goes to read, and
  // its error is returned unchanged.
  const Json* m = r.get(i);
  if (!m || m->is_null()) return {};
  auto v = read(*m);
  if (!v.ok()) return Err{v.error()};
  out = std::move(v).value();
  return {};
}

}  // namespace

Result<std::vector<Root>> read_roots(const Json& v) {
  // Roots must be an array; each element is read in turn, and the first bad one fails the whole
  // list.
  if (!v.is_array()) return err(mismatch(v, "a sequence"));
  std::vector<Root> out;
  for (const auto& e : v) {
    QV_TRY(root, read_root(e));
    out.push_back(std::move(root));
  }
  return out;
}

Result<Criteria> read_criteria(const Json& v) {
  QV_TRY(r, RecordReader::open(v, "Criteria",
                               {"name", "regex", "depth", "text", "textOpts", "dateBetween", "notOlderThan",
                                "olderThan", "size", "attrs", "dupes"}));
  Criteria c;
  // Members are read in list order, so when several members are bad the error names the earliest
  // one.
  QV_READ(c.name, r.text(0, std::string()));
  QV_READ(c.regex, r.boolean(1, false));
  QV_READ(c.depth, r.i32(2, -1));
  QV_READ(c.text, r.text(3, std::string()));
  // textOpts is not optional: when present it is read even if null, so a null fails with "expected
  // struct TextOpts", while the members below treat null as absent.
  if (const Json* m = r.get(4)) {
    QV_READ(c.textOpts, read_text_opts(*m));
  }
  Status s;
  if (!(s = read_optional(r, 5, c.dateBetween, read_date_between))) return Err{s.error()};
  if (!(s = read_optional(r, 6, c.notOlderThan, read_age))) return Err{s.error()};
  if (!(s = read_optional(r, 7, c.olderThan, read_age))) return Err{s.error()};
  if (!(s = read_optional(r, 8, c.size, read_size_filter))) return Err{s.error()};
  if (!(s = read_optional(r, 9, c.attrs, read_attrs))) return Err{s.error()};
  if (!(s = read_optional(r, 10, c.dupes, read_dupes))) return Err{s.error()};
  return c;
}


namespace {
void append_number(std::string& out, double d) {
  // Whole milliseconds: written as an integer-valued float, as the page's reader expects a number.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    out.append(buf, r.ptr);
    out += ".0";
  }
  else
    fmt::format_to(std::back_inserter(out), "{}", std::isfinite(d) ? d : 0.0);
}
}  // namespace

namespace {
void append_uint(std::string& out, std::uint64_t v) {
  // 24 bytes hold any uint64, which needs at most 20 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

std::string find_hit_event_json(const FindHit& h, std::uint64_t hits) {
  std::string out;
  // A size guess that avoids regrowth, allowing for the rel text growing when it is escaped.
  out.reserve(200 + h.rel.size() * 3);
  out += "{\"kind\":\"hit\",\"hit\":{\"path\":[";
  for (size_t i = 0; i < h.path.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, h.path[i]);
  }
  out += "],\"rel\":";
  append_json_string(out, h.rel);
  out += ",\"name\":";
  append_json_string(out, h.name);
  out += h.isDir ? ",\"isDir\":true,\"size\":" : ",\"isDir\":false,\"size\":";
  append_uint(out, h.size);
  out += ",\"mtime\":";
  append_number(out, h.mtime);
  out += ",\"attrs\":";
  append_uint(out, h.attrs);
  out += ",\"root\":";
  append_uint(out, h.root);
  // group is written only when it is set, as the last member of hit, right after root.
  if (h.group) {
    out += ",\"group\":";
    append_uint(out, *h.group);
  }
  out += "},\"hits\":";
  // hits is the running count sent with each hit, placed outside the hit object.
  append_uint(out, hits);
  out.push_back('}');
  return out;
}

std::string find_dir_event_json(const std::string& dir, std::uint64_t scanned, std::uint64_t hits) {
  std::string out = "{\"kind\":\"dir\",\"dir\":";
  append_json_string(out, dir);
  // The last }} in the format string is an escaped brace that closes the object.
  fmt::format_to(std::back_inserter(out), ",\"scanned\":{},\"hits\":{}}}", scanned, hits);
  return out;
}

std::string find_done_event_json(const FindSummary& s) {
  // The same three numbers as the summary, but in event order, with scanned before hits.
  return fmt::format("{{\"kind\":\"done\",\"scanned\":{},\"hits\":{},\"truncated\":{}}}", s.scanned, s.hits,
                     s.truncated ? "true" : "false");
}

std::string find_summary_json(const FindSummary& s) {
  return fmt::format("{{\"hits\":{},\"scanned\":{},\"truncated\":{}}}", s.hits, s.scanned,
                     s.truncated ? "true" : "false");
}

}  // namespace qv
