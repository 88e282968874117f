// One SFTP operation the way the remote commands run it, for timing against OpenSSH's
// sftp and curl with hyperfine (process start, connection and login included on both sides):
//   sftp_bench list|get|put PORT USER SERVER_PATH [LOCAL_FILE]
// The host key is the one trusted before, or QV_BENCH_TRUST's fingerprint (kept for the
// later runs); the login is the default key of HOME. list writes the listing's JSON to standard output;
// get downloads to LOCAL_FILE; put uploads LOCAL_FILE.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "remote_operation.hpp"
#include "remote/file_ops.hpp"
#include "remote/session.hpp"

int main(int argc, char** argv) {
  if (argc < 5 || (std::string(argv[1]) != "list" && argc < 6)) {
    std::fprintf(stderr, "usage: sftp_bench list|get|put PORT USER SERVER_PATH [LOCAL_FILE]\n");
    return 2;
  }
  const std::string mode = argv[1];
  qv::Spec spec;
  spec.proto = qv::Proto::Sftp;
  spec.host = "127.0.0.1";
  spec.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  spec.user = argv[3];
  std::optional<std::string> trust;
  if (const char* fp = std::getenv("QV_BENCH_TRUST")) trust = fp;
  auto conn = qv::connect_sftp(spec, std::nullopt, trust);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    return 1;
  }
  qv::RemoteSession session(std::move(*conn));
  const int rc = run_remote_operation(session, mode, argv[4], argc > 5 ? argv[5] : "");
  if (auto* c = session.sftp()) c->close();
  return rc;
}
