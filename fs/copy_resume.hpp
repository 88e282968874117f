#pragma once
// What a resumable copy's part remembers of its source, so that a later copy continues a
// part only while the source is still the file it was started from.
#include <sys/stat.h>

#include <string>

namespace qv {

// Where the identity goes when the part's file system takes no extended attribute: a
// hidden file beside the part, named so that it is never taken for a part itself.
std::string part_record_path(const std::string& part);
// Stamps the part (open as `fd`) with the source's size, modification time in
// nanoseconds and inode: in an extended attribute, else in the record beside it.
// False when neither could be written (the part is then never resumed).
bool record_part_source(int fd, const std::string& part, const struct stat& source);
// True only when the part carries an identity and it equals the source's.
bool part_source_matches(const std::string& part, const struct stat& source);
// Removes the identity: from the open part (fd, or -1 when it is closed) and its record.
void forget_part_source(int fd, const std::string& part);

}  // namespace qv
