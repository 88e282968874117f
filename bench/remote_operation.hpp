#pragma once
// The one operation of a remote benchmark program, on a session already made: list writes
// the listing's JSON to standard output, get downloads to `local`, put uploads `local`.
#include <cstdio>
#include <memory>
#include <string>

#include "fs/entries.hpp"
#include "remote/file_ops.hpp"
#include "remote/session.hpp"

inline int run_remote_operation(qv::RemoteSession& session, const std::string& mode, const std::string& server_path,
                                const char* local) {
  const auto path = qv::split_server_path(server_path);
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
    st = qv::remote_download_file(session, path, local, cancel, ignore);
  } else {
    st = qv::upload_from_file(local, path, session, cancel, ignore);
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
