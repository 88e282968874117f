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

#include "fs/entries.hpp"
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
  const auto path = qv::split_server_path(argv[4]);
  auto cancel = std::make_shared<qv::OpFlag>();
  auto ignore = [](std::uint64_t) {};
  qv::Status st;
  if (mode == "list") {
    auto entries = qv::remote_list_entries(session, path);
    if (!entries) {
      std::fprintf(stderr, "%s\n", entries.error().c_str());
      return 1;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (i) out += ',';
      qv::serialize_entry((*entries)[i], out);
    }
    out += "]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else if (mode == "get") {
    st = qv::remote_download_file(session, path, argv[5], cancel, ignore);
  } else {
    st = qv::upload_from_file(argv[5], path, session, cancel, ignore);
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  if (auto* c = session.sftp()) c->close();
  return 0;
}
