#pragma once
// The one road from an archive library failure to the text a command answers.
#include <string>

#include "vexarc/error.hpp"

namespace qv {

// The password kind gets "VEX_PASSWORD:" and the legal kind "VEX_LEGAL:" in front of the
// message as written; every other kind ends with exactly one period.
std::string archive_error_text(vexarc::ArchiveError e);

}  // namespace qv
