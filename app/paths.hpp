#pragma once
// Path components, part-file names and the per-user folders of the application.
#include <optional>
#include <string>

#include "app/utf8.hpp"

namespace qv {

// Nothing or "Invalid name: <component>" (empty, "..", "/" or NUL).
std::optional<std::string> validate_path_component(const std::string& component);
// The part file beside a target: "<target>.tb-part-<suffix>".
std::string part_file_path(const std::string& target, const std::string& suffix);

// HOME when set and non-empty, else the password database's home, else none.
std::optional<std::string> home_folder();
// <XDG_DATA_HOME or ~/.local/share>/Quorvantile and <XDG_CONFIG_HOME or ~/.config>/Quorvantile.
std::optional<std::string> data_folder();
std::optional<std::string> config_folder();

}  // namespace qv
