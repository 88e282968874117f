#include "archive_cmds/archive_errors.hpp"

namespace qv {

std::string archive_error_text(vexarc::ArchiveError e) {
  switch (e.kind) {
    case vexarc::ErrorKind::Password:
      return "VEX_PASSWORD:" + e.message;
    case vexarc::ErrorKind::LegalNotAccepted:
      return "VEX_LEGAL:" + e.message;
    default:
      break;
  }
  std::string t = std::move(e.message);
  // Only U+002E counts: an ellipsis or a blank before the end is the sentence's own.
  while (!t.empty() && t.back() == '.') t.pop_back();
  t.push_back('.');
  return t;
}

}  // namespace qv
