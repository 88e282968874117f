// One WebDAV operation the way the remote commands run it, for timing against curl and
// rclone with hyperfine (process start included on both sides):
//   webdav_bench list|get|put PORT USER PASSWORD SERVER_PATH [LOCAL_FILE]
// list writes the listing's JSON to standard output; get downloads to LOCAL_FILE; put
// uploads LOCAL_FILE.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "remote_operation.hpp"
#include "remote/file_ops.hpp"
#include "remote/session.hpp"

int main(int argc, char** argv) {
  if (argc < 6 || (std::string(argv[1]) != "list" && argc < 7)) {
    std::fprintf(stderr, "usage: webdav_bench list|get|put PORT USER PASSWORD SERVER_PATH [LOCAL_FILE]\n");
    return 2;
  }
  const std::string mode = argv[1];
  qv::Spec spec;
  spec.proto = qv::Proto::Dav;
  spec.host = "127.0.0.1";
  spec.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  spec.user = argv[3];
  auto conn = std::make_shared<qv::WebDavConn>(qv::webdav_conn_new(spec, qv::Secret(argv[4])));
  qv::RemoteSession session(conn);
  return run_remote_operation(session, mode, argv[5], argc > 6 ? argv[6] : "");
}
