#pragma once
// The WebDAV work behind the remote commands: looking paths up with PROPFIND, listing,
// folders, removal, renaming and the two transfers. Each runs on the calling thread and
// blocks it; paths are server paths as remote_path_text makes them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"
#include "fs/entries.hpp"
#include "remote/backends.hpp"
#include "remote/transfer_bridge.hpp"
#include "remote/webdav_xml.hpp"

namespace qv {

class RemoteSession;

// The session's WebDAV connection, or null for any other kind of session.
std::shared_ptr<WebDavConn> webdav_conn_of(RemoteSession& s);

// The exact body of every PROPFIND we send.
extern const char* const kPropfindBody;

// PROPFIND with the given Depth ("0" or "1"): the answered entries, none for a 404, or
// an error text. `cancel`, when given, can stop a request that hangs.
Result<std::optional<std::vector<DavEntry>>> parse_multistatus(const WebDavConn& conn, const std::string& path,
                                                               const char* depth, const OpFlag* cancel = nullptr);
// The entry of one path; the root "/" is a folder with the empty name, without a request.
Result<std::optional<FsEntry>> webdav_propfind(const WebDavConn& conn, const std::string& path,
                                               const OpFlag* cancel = nullptr);

Result<std::optional<FsEntry>> webdav_stat_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path);
Result<std::vector<FsEntry>> webdav_list_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path);
Status webdav_mkdir_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path);
Status webdav_remove_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path);
Status webdav_rename_task(const std::shared_ptr<WebDavConn>& conn, const std::string& from, const std::string& to);

// GET, only the first `limit` bytes when given, in chunks of at most 256 KiB.
Status webdav_download_task(const std::shared_ptr<WebDavConn>& conn, const std::string& path,
                            std::optional<std::uint64_t> limit, const OpFlagRef& cancel, ChunkSender& out);
// PUT of a local file, streamed; `mtime` in seconds since 1970, 0 for none.
Status webdav_upload_task(const std::shared_ptr<WebDavConn>& conn, const std::string& local, const std::string& path,
                          std::uint64_t mtime, const OpFlagRef& cancel, CountSender& out);

// The two transfers run through the bridge, for the remote commands.
Status webdav_download_to(const std::shared_ptr<WebDavConn>& conn, const std::string& path,
                          std::optional<std::uint64_t> limit, const std::function<int(const char*, std::size_t)>& sink,
                          const OpFlagRef& cancel, const std::function<void(std::uint64_t)>& progress);
Status webdav_upload_from(const std::shared_ptr<WebDavConn>& conn, const std::string& local, const std::string& path,
                          std::uint64_t mtime, const OpFlagRef& cancel,
                          const std::function<void(std::uint64_t)>& progress);

}  // namespace qv
