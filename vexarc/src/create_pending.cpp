/*
 * Archive creation here always fails, reporting that it is not built yet.
 */
#include "vexarc/archive.hpp"

namespace vexarc {
ArcStatus create_archive(const OpenOptions&) { return ArchiveError{ErrorKind::Failed, "Creating archives is not built yet."}; }
}  // namespace vexarc
