#pragma once
// Copying one regular file: whole-file below 64 MiB, above that through a resumable
// part file beside the target, then the source's times and an optional comparison.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

inline constexpr std::uint64_t kWholeFileLimit = 64ull << 20;
inline constexpr std::uint64_t kCopyStep = 8ull << 20;
inline constexpr std::uint64_t kVerifyStep = 1ull << 20;
// How much of a part's tail is compared with the source before it is resumed.
inline constexpr std::uint64_t kResumeCheck = 1ull << 20;

inline constexpr const char* kSameFileText = "The source and the target are the same file.";
inline constexpr const char* kCopyMismatchText =
    "The copy does not match the source: it was kept, but it is not identical. Copy it again.";
inline constexpr const char* kNotRegularSourceText =
    "the source path is neither a regular file nor a symlink to a regular file";

struct CopyRequest {
  std::string source;  // local paths
  std::string target;
  bool verify = false;
  OpFlagRef cancel;
  std::shared_ptr<Channel> progress;  // receives ByteProgress numbers
};

// Null or an error text; see the fs_copy command.
Status copy_one_file(const CopyRequest& req);

struct ResumePart {
  std::string path;
  std::uint64_t length = 0;
};
// The newest regular file named "<target name>.tb-part-*" beside the target, if any.
std::optional<ResumePart> find_resume_part(const std::string& target);
// True when identical; "Cancelled" or an io_error_text text on failure.
Result<bool> verify_copy(const std::string& source, const std::string& copy, const OpFlag& cancel);
// The process-wide copy sequence number (first value 1).
std::uint64_t next_copy_sequence();

}  // namespace qv
