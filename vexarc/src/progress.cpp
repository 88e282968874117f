/*
 * Returns the single process-wide ArchiveProgress, which is built on the first call and is the
 * same object on every later call.
 */
#include "vexarc/progress.hpp"

namespace vexarc {

ArchiveProgress& archive_progress() {
  static ArchiveProgress p;
  return p;
}

}  // namespace vexarc
