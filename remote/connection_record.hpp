#pragma once
// The connection record the page sends for every remote command, and the names derived
// from it: the effective port, the account text that names a saved password, and the two
// checks applied before a connection is opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"

namespace qv {

enum class Proto { Sftp, Ftp, Ftps, Dav, Davs };

struct Spec {
  Proto proto = Proto::Sftp;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string user;
  std::string path;
  std::optional<std::string> key_file;
};

// "sftp", "ftp", "ftps", "dav", "davs".
std::string_view proto_name(Proto p);
// The word used in account texts and WebDAV addresses ("http" and "https" for WebDAV).
std::string_view scheme_word(Proto p);
std::uint16_t default_port(Proto p);

// Reads the record under `key`; a rejection is the argument error naming what failed.
Result<Spec> read_spec(const Args& args, const char* key = "spec");
// The same from a JSON value, the reason alone on rejection (no command context).
Result<Spec> parse_spec(const Json& value);

std::uint16_t effective_port(const Spec& s);
// scheme://user@host:port, the host fully lower-cased and untrimmed, nothing escaped.
std::string account_text(const Spec& s);
Status check_host(const Spec& s);
Status check_user(const Spec& s);

// A server path split at "/", empty and "." parts dropped, the rest kept as they are.
std::vector<std::string> split_server_path(std::string_view path);

}  // namespace qv
