#pragma once
// The FTP branches of the remote file commands: each starts its FTP task on the blocking
// pool (through the transfer bridge for the transfers) and waits for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/file_ops.hpp"

namespace qv {

// The session's FTP connection, or null for another kind of session.
std::shared_ptr<FtpConn> ftp_session(RemoteSession& s);

Result<std::optional<FsEntry>> ftp_stat(const std::shared_ptr<FtpConn>& c, const std::vector<std::string>& components);
Result<std::vector<FsEntry>> ftp_list(const std::shared_ptr<FtpConn>& c, const std::string& folder);
Status ftp_download(const std::shared_ptr<FtpConn>& c, const std::string& path, std::optional<std::uint64_t> limit,
                    const ByteSink& sink, const OpFlagRef& cancel, const ByteCallback& progress);
Status ftp_upload(const std::shared_ptr<FtpConn>& c, const std::string& local, const std::string& path,
                  const OpFlagRef& cancel, const ByteCallback& progress, std::int64_t mtime);
Status ftp_mkdir(const std::shared_ptr<FtpConn>& c, const std::string& path);
Status ftp_rename(const std::shared_ptr<FtpConn>& c, const std::string& from, const std::string& to);
Status ftp_remove(const std::shared_ptr<FtpConn>& c, const std::string& path);

}  // namespace qv
