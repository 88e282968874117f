#pragma once
// Where the chunks of a remote write wait for their upload: a folder of our own that
// no other user can enter, so no one can plant, read or swap a staged file.
#include <string>

#include "app/result.hpp"

namespace qv {

// "$XDG_RUNTIME_DIR/Quorvantile/uploads" when that variable holds an absolute path,
// else one folder per process made by mkdtemp in TMPDIR (when absolute) or /tmp.
// Checked to be a real folder of ours with mode 0700 before every use.
Result<std::string> upload_staging_folder();
// The staging file "zq-up-<tag>" in that folder, or "Invalid tag": 1 to 64 ASCII
// letters or digits.
Result<std::string> upload_staging_path(const std::string& tag);

}  // namespace qv
