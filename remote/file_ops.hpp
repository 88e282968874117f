#pragma once
// The file operations on an open remote session: server paths, status, listing, reading
// and downloading, uploading, folders, rename and removal. Each works by the session's
// kind; the SFTP requests are built here on our own request layer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"
#include "fs/entries.hpp"
#include "remote/session.hpp"
#include "remote/sftp_wire.hpp"

namespace qv {

// "/" and the components joined by "/", or "Invalid name: <component>" for the first
// component that is empty, ".", "..", or holds NUL, LF, CR or "/".
Result<std::string> remote_path_text(const std::vector<std::string>& components);

// The SFTP attribute fields we read; each may be absent.
struct SftpAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> mtime;  // seconds since 1970
  bool is_dir() const { return permissions && (*permissions & 0170000) == 0040000; }
  bool is_link() const { return permissions && (*permissions & 0170000) == 0120000; }
};
// Reads one attribute block; false for a block cut short.
bool read_sftp_attrs(sftp::Reader& r, SftpAttrs& out);
FsEntry entry_from_attrs(std::string name, const SftpAttrs& a, bool link);

// The entry of one path, none when the server says it does not exist, or an error text.
Result<std::optional<FsEntry>> stat_entry(RemoteSession& s, const std::vector<std::string>& components);
// The entries of one folder, in the server's order.
Result<std::vector<FsEntry>> remote_list_entries(RemoteSession& s, const std::vector<std::string>& components);

// A byte sink: write all of the range, or fail with an errno.
using ByteSink = std::function<int(const char* data, std::size_t n)>;
using ByteCallback = std::function<void(std::uint64_t)>;

// Streams a remote file (at most `limit` bytes) into `sink`, testing `cancel` before
// every piece and reporting each piece's size to `progress`.
Status download_to_writer(std::optional<std::uint64_t> limit, RemoteSession& s, const std::string& path,
                          const ByteSink& sink, const OpFlagRef& cancel, const ByteCallback& progress);

// Downloads one remote file to a local path through "<path>.zq-part", then gives it the
// remote file's time.
Status remote_download_file(RemoteSession& s, const std::vector<std::string>& remote, const std::string& local,
                            const OpFlagRef& cancel, const ByteCallback& progress);

// Sends a local file to the server path of `remote`, making missing parent folders.
Status upload_from_file(const std::string& local, const std::vector<std::string>& remote, RemoteSession& s,
                        const OpFlagRef& cancel, const ByteCallback& progress);

// Makes every missing folder of the component list, shortest prefix first.
Status ensure_remote_folder(RemoteSession& s, const std::vector<std::string>& components);
Status remote_rename_entry(RemoteSession& s, const std::vector<std::string>& from, const std::vector<std::string>& to);
Status remote_remove_entry(RemoteSession& s, const std::vector<std::string>& components);

}  // namespace qv
