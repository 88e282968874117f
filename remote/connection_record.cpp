/*
 * Maps each protocol to its name, scheme word and default port through one table, and parses the
 * page's JSON record into a Spec. Each rejection names the missing field, the unknown variant or
 * the wrong type. From a Spec it derives the effective port and the account text, runs the host
 * and user checks, and splits server paths into components.
 */
#include "remote/connection_record.hpp"

#include <fmt/format.h>

#include "app/text_case.hpp"

namespace qv {

namespace {

struct ProtoRow {
  Proto proto;
  std::string_view name, scheme;
  std::uint16_t port;
};
// row() indexes this table by the enum's value, so the rows must stay in enumerator order: Sftp,
// Ftp, Ftps, Dav, Davs.
constexpr ProtoRow kProtos[] = {
    {Proto::Sftp, "sftp", "sftp", 22}, {Proto::Ftp, "ftp", "ftp", 21},     {Proto::Ftps, "ftps", "ftps", 21},
    {Proto::Dav, "dav", "http", 80},   {Proto::Davs, "davs", "https", 443},
};

const ProtoRow& row(Proto p) { return kProtos[static_cast<int>(p)]; }

std::string type_error(const Json& v, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

}  // namespace

std::string_view proto_name(Proto p) { return row(p).name; }
std::string_view scheme_word(Proto p) { return row(p).scheme; }
std::uint16_t default_port(Proto p) { return row(p).port; }

Result<Spec> parse_spec(const Json& v) {
  if (!v.is_object()) return err(type_error(v, "struct Spec"));
  Spec s;
  auto proto = v.find("proto");
  if (proto == v.end()) return err("missing field `proto`");
  if (!proto->is_string()) return err(type_error(*proto, "a string"));
  const std::string pname = proto->get<std::string>();
  bool known = false;
  for (const auto& r : kProtos) {
    if (r.name == pname) {
      s.proto = r.proto;
      known = true;
    }
  }
  if (!known)
    return err(fmt::format("unknown variant `{}`, expected one of `sftp`, `ftp`, `ftps`, `dav`, `davs`", pname));

  auto host = v.find("host");
  if (host == v.end()) return err("missing field `host`");
  if (!host->is_string()) return err(type_error(*host, "a string"));
  s.host = host->get<std::string>();

  auto port = v.find("port");
  if (port != v.end() && !port->is_null()) {
    // A negative integer and one above 65535 get the value error, while 21.5 or "21" fall through
    // to the type error.
    if (port->is_number_unsigned() || port->is_number_integer()) {
      const bool neg = port->is_number_integer() && port->get<std::int64_t>() < 0;
      if (neg) return err(fmt::format("invalid value: integer `{}`, expected u16", port->get<std::int64_t>()));
      const std::uint64_t x = port->get<std::uint64_t>();
      if (x > 65535) return err(fmt::format("invalid value: integer `{}`, expected u16", x));
      s.port = static_cast<std::uint16_t>(x);
    } else {
      return err(type_error(*port, "u16"));
    }
  }

  // Unlike port and keyFile, a null user or path is a type error; an absent one stays the empty
  // string.
  for (auto [k, dst] : {std::pair{"user", &s.user}, std::pair{"path", &s.path}}) {
    auto it = v.find(k);
    if (it == v.end()) continue;
    if (!it->is_string()) return err(type_error(*it, "a string"));
    *dst = it->get<std::string>();
  }

  auto key = v.find("keyFile");
  if (key != v.end() && !key->is_null()) {
    if (!key->is_string()) return err(type_error(*key, "a string"));
    s.key_file = key->get<std::string>();
  }
  return s;
}

Result<Spec> read_spec(const Args& args, const char* key) {
  QV_TRY(raw, args.record(key));
  auto s = parse_spec(raw);
  // The bare reason from parse_spec is wrapped by args.fail, which names the key and the command.
  if (!s.ok()) return args.fail(key, s.error());
  return s;
}

std::uint16_t effective_port(const Spec& s) {
  // A port of 0 counts as absent: sftp with port 0 gives 22.
  return s.port && *s.port != 0 ? *s.port : default_port(s.proto);
}

std::string account_text(const Spec& s) {
  return fmt::format("{}://{}@{}:{}", scheme_word(s.proto), s.user, lower_utf8(s.host), effective_port(s));
}

Status check_host(const Spec& s) {
  // Trimming applies only to the test: inner spaces are still refused, and a host of nothing but
  // white space is refused as empty.
  const std::string_view h = trim_white_space(s.host);
  if (h.empty()) return err("Invalid server name");
  // Only ASCII bytes are refused, so a byte test is exact on UTF-8.
  if (h.find_first_of(" #/?@\\") != std::string_view::npos) return err("Invalid server name");
  return {};
}

Status check_user(const Spec& s) {
  // A tab passes; only NUL, LF and CR are refused.
  if (s.user.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return err("Invalid user name");
  return {};
}

std::vector<std::string> split_server_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= visits the part after the last slash. Example: "/home/ann" yields the parts "", "home"
  // and "ann", and keeps {"home","ann"}.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace qv
