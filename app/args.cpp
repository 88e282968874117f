/*
 * Reads typed command arguments from a call's JSON and turns each failure into one error text
 * naming the key, the command and the reason. Every reader goes through member. Required readers
 * fail when the key is absent; optional ones give an empty optional for an absent key or null.
 * Numeric readers report a wrong kind as a type error and an out-of-range number as a value error.
 */
#include "app/args.hpp"

#include <cmath>
#include <fmt/format.h>

namespace qv {

// Names a value's kind and, for scalars, the value itself, e.g. integer `1`. Arrays and objects
// are named only by kind, so a large argument is not echoed into the message.
std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      // A whole double may format with no point or exponent, so ".0" is added and 3.0 still reads
      // as floating point `3.0`; infinity and NaN keep their own text.
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    // Dumped again through Json so the text appears quoted and escaped, e.g. string "etc".
    case Json::value_t::string: return fmt::format("string {}", Json(v.get<std::string>()).dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
std::string mismatch(const Json& v, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// Unsigned integers: a negative integer is a value error, a float or other kind a type error.
template <class U>
Result<U> read_unsigned(const Args& a, const char* key, const Json& v, const char* name) {
  // The JSON reader can hold a non-negative integer as unsigned, so this branch does the range
  // check: a u32 read of 4294967296 fails here as a value error, not a type error.
  if (v.is_number_unsigned()) {
    std::uint64_t x = v.get<std::uint64_t>();
    if (x > std::numeric_limits<U>::max())
      return a.fail(key, fmt::format("invalid value: integer `{}`, expected {}", x, name));
    return static_cast<U>(x);
  }
  // Only a signed integer reaches this branch; -1 gives "invalid value: integer `-1`, expected
  // u32", while floats, strings and other kinds fall through to a type error.
  if (v.is_number_integer()) {
    const std::int64_t x = v.get<std::int64_t>();
    if (x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    return a.fail(key, fmt::format("invalid value: integer `{}`, expected {}", x, name));
  }
  return a.fail(key, mismatch(v, name));
}
}  // namespace

// Every argument error is built here, so the prefix with key and command name is identical across
// readers; callers supply only the reason.
Err Args::fail(const char* key, const std::string& reason) const {
  return Err{fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason)};
}

// A raw-body call fails for every key, optional ones too, because there are no JSON members to
// look in. Arguments that are not an object, such as [1,2], count as having no members, so a
// required key is reported missing.
Result<const Json*> Args::member(const char* key, bool required) const {
  if (call_.body) {
    return fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 call_.name, key));
  }
  const Json* found = nullptr;
  if (call_.args.is_object()) {
    auto it = call_.args.find(key);
    if (it != call_.args.end()) found = &*it;
  }
  if (!found && required) return fail(key, fmt::format("command {} missing required key {}", call_.name, key));
  return found;
}

// Declares m and v in the calling reader and returns early on a member error; it needs a parameter
// named key in scope and can be used only once per function. v is null only for an absent optional
// key.
#define QV_MEMBER(required)                 \
  auto m = member(key, required);           \
  if (!m.ok()) return Err{m.error()};       \
  const Json* v = m.value()

Result<std::string> Args::text(const char* key) const {
  QV_MEMBER(true);
  if (!v->is_string()) return fail(key, mismatch(*v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::opt_text(const char* key) const {
  QV_MEMBER(false);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(key, mismatch(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

namespace {
// The first element that is not a string fails the whole list, and the message names that
// element's kind rather than the array's.
Result<std::vector<std::string>> read_texts(const Args& a, const char* key, const Json& v) {
  if (!v.is_array()) return a.fail(key, mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return a.fail(key, mismatch(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>> Args::texts(const char* key) const {
  QV_MEMBER(true);
  return read_texts(*this, key, *v);
}

Result<std::optional<std::vector<std::string>>> Args::opt_texts(const char* key) const {
  QV_MEMBER(false);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
  auto r = read_texts(*this, key, *v);
  if (!r.ok()) return Err{r.error()};
  return std::optional<std::vector<std::string>>(std::move(r).value());
}

Result<bool> Args::flag(const char* key) const {
  QV_MEMBER(true);
  if (!v->is_boolean()) return fail(key, mismatch(*v, "a boolean"));
  return v->get<bool>();
}

Result<std::optional<bool>> Args::opt_flag(const char* key) const {
  QV_MEMBER(false);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return fail(key, mismatch(*v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::uint32_t> Args::u32(const char* key) const {
  QV_MEMBER(true);
  return read_unsigned<std::uint32_t>(*this, key, *v, "u32");
}

Result<std::optional<std::uint32_t>> Args::opt_u32(const char* key) const {
  QV_MEMBER(false);
  if (!v || v->is_null()) return std::optional<std::uint32_t>();
  auto r = read_unsigned<std::uint32_t>(*this, key, *v, "u32");
  if (!r.ok()) return Err{r.error()};
  return std::optional<std::uint32_t>(r.value());
}

Result<std::uint64_t> Args::u64(const char* key) const {
  QV_MEMBER(true);
  return read_unsigned<std::uint64_t>(*this, key, *v, "u64");
}

Result<std::optional<std::uint64_t>> Args::opt_u64(const char* key) const {
  QV_MEMBER(false);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  auto r = read_unsigned<std::uint64_t>(*this, key, *v, "u64");
  if (!r.ok()) return Err{r.error()};
  return std::optional<std::uint64_t>(r.value());
}

// A signed integer is taken as it is. An unsigned one above 9223372036854775807 fails as a value
// error, and a float fails as a type error instead of being truncated.
Result<std::int64_t> Args::i64(const char* key) const {
  QV_MEMBER(true);
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto x = v->get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(key, fmt::format("invalid value: integer `{}`, expected i64", x));
    return static_cast<std::int64_t>(x);
  }
  return fail(key, mismatch(*v, "i64"));
}

// Any JSON number, integers included, is accepted and converted to double.
Result<double> Args::number(const char* key) const {
  QV_MEMBER(true);
  if (!v->is_number()) return fail(key, mismatch(*v, "f64"));
  return v->get<double>();
}

Result<std::optional<double>> Args::opt_number(const char* key) const {
  QV_MEMBER(false);
  if (!v || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return fail(key, mismatch(*v, "f64"));
  return std::optional<double>(v->get<double>());
}

// The member is copied as it stands, whatever its JSON kind; checking its shape is left to the
// command.
Result<Json> Args::record(const char* key) const {
  QV_MEMBER(true);
  return *v;
}

Result<std::optional<Json>> Args::opt_record(const char* key) const {
  QV_MEMBER(false);
  if (!v || v->is_null()) return std::optional<Json>();
  return std::optional<Json>(*v);
}

Result<std::shared_ptr<Channel>> Args::channel(const char* key) const {
  QV_MEMBER(true);
  static const std::string prefix = "__CHANNEL__:";
  if (!v->is_string()) return fail(key, mismatch(*v, "a string"));
  const std::string s = v->get<std::string>();
  auto bad_channel = [&](const std::string& value) {
    return fail(key, fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value, prefix));
  };
  // After the prefix the id must be 1 to 10 characters. "__CHANNEL__:" alone, or followed by 11
  // digits, is rejected before any digit is parsed.
  if (s.rfind(prefix, 0) != 0 || s.size() == prefix.size() || s.size() > prefix.size() + 10)
    return bad_channel(s);
  std::uint64_t id = 0;
  // Ten digits always fit in 64 bits, so id cannot wrap. Any character that is not an ASCII digit,
  // a sign included, rejects the value.
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9')
      return bad_channel(s);
    id = id * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  std::shared_ptr<Channel> ch;
  // An id above 4294967295, or a call with no caller, leaves ch empty and fails with the same text
  // as an unknown id; e.g. __CHANNEL__:4294967296 passes the format check but fails here.
  if (id <= 0xFFFFFFFFu && call_.caller) ch = call_.caller->channel(static_cast<std::uint32_t>(id));
  if (!ch)
    return bad_channel(s);
  return ch;
}

}  // namespace qv
