#pragma once
// Host keys trusted on the user's word, kept per server in known_hosts.json in the
// config folder. A server met for the first time, or whose key changed, fails the
// connection with a marker and the fingerprint; the page asks and retries with `trust`.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.hpp"
#include "remote/connection_record.hpp"

namespace qv {

// "SHA256:" and the unpadded base64 of the SHA-256 of the SSH wire-form public key.
std::string host_key_fingerprint(std::string_view sha256_digest);
// The lower-cased host as received, ":" and the effective port.
std::string trust_key(const Spec& s);

struct TrustFileLocation {
  std::string file;
  // The temporary-folder fallback: the folder must be ours alone (mode 0700).
  bool private_folder = false;
};
// Where the trust file lives for the current environment (not cached).
TrustFileLocation trust_file_location();

// Reads the file: a missing file is empty. A damaged file is renamed aside to
// "<file>.damaged-<seconds>" and the text names both, so a changed key is never taken
// for a first contact; an unreadable one fails with the system's text.
Result<std::map<std::string, std::string>> load_known_hosts(const TrustFileLocation& where);
// The serialised form: two-space indentation, "{}" when empty, no final line break.
std::string known_hosts_text(const std::map<std::string, std::string>& entries);

// The process-wide file, fixed at first use, and its lock.
Result<std::optional<std::string>> lookup_known_host(const std::string& key);
Status save_known_host(const std::string& key, const std::string& fingerprint);
// The same on a given file (tests, and the process-wide record itself).
Result<std::optional<std::string>> lookup_known_host_at(const TrustFileLocation& where, const std::string& key);
Status save_known_host_at(const TrustFileLocation& where, const std::string& key, const std::string& fingerprint);

}  // namespace qv
