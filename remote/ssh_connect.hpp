#pragma once
// One SSH connection with its SFTP channel: our own socket, the host-key check against
// the trust file after the key exchange and before any login, then key or password
// authentication and the SFTP start.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"
#include "remote/secret.hpp"
#include "remote/sftp_client.hpp"
#include "remote/connection_record.hpp"

namespace qv {

struct SftpConn {
  std::unique_ptr<SftpClient> sftp;  // owns the SSH session too
};

Result<SftpConn> connect_sftp(const Spec& spec, const std::optional<Secret>& password,
                              const std::optional<std::string>& trust);

// The login name: the record's user, else USER, else USERNAME (when valid UTF-8), else "".
std::string ssh_user_name(const Spec& spec);
// ~/.ssh/id_ed25519, id_ecdsa, id_rsa that exist as regular files (links followed).
std::vector<std::string> default_key_files();

}  // namespace qv
