/*
 * Gives fixed answers for foreign archives: no kind is detected and none is reported unsupported,
 * while listing, extracting and creating each return an ErrorKind::Failed error.
 */
#include "vexarc/foreign.hpp"

namespace vexarc {
ForeignKind detect_foreign_kind(const std::string&) { return ForeignKind::None; }
std::optional<std::string> detect_unsupported_kind(const std::string&) { return std::nullopt; }
ArcResult<std::vector<ForeignEntry>> list_foreign_archive(const std::string&) {
  return ArchiveError{ErrorKind::Failed, "not yet"};
}
ArcStatus extract_foreign_archive(const OpenOptions&, const ExtractSelection*) { return ArchiveError{ErrorKind::Failed, "not yet"}; }
ArcStatus create_archive(const OpenOptions&) { return ArchiveError{ErrorKind::Failed, "not yet"}; }
}  // namespace vexarc
