#pragma once
// The FTP tasks of the remote commands: folders, rename, removal and the transfers.
// Each runs on the blocking pool and answers nothing, a value or one user text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/result.hpp"
#include "remote/backends.hpp"
#include "remote/transfer_bridge.hpp"

namespace qv {

constexpr std::size_t kFtpBlock = 262'144;
// Deeper trees than this are refused rather than walked.
constexpr int kFtpRemoveDepth = 256;

Status ftp_mkdir_task(const std::shared_ptr<FtpConn>& conn, const std::string& path);
Status ftp_rename_task(const std::shared_ptr<FtpConn>& conn, const std::string& from, const std::string& to);
Status ftp_remove_task(const std::shared_ptr<FtpConn>& conn, const std::string& path);

Status ftp_upload_task(const std::shared_ptr<FtpConn>& conn, const std::string& local, const std::string& path,
                       const OpFlagRef& cancel, std::uint64_t mtime, CountSender& counts);
Status ftp_download_task(const std::shared_ptr<FtpConn>& conn, const std::string& path,
                         std::optional<std::uint64_t> limit, const OpFlagRef& cancel, ChunkSender& chunks);

// The 14-digit UTC time text of MFMT: YYYYMMDDHHMMSS.
std::string unix_to_civil(std::uint64_t seconds);

}  // namespace qv
