#pragma once
// The external editor: proposing one (sys_default_editor) and opening a file in the one
// the user chose (sys_open_editor).
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace qv {

// An existing regular file or folder, or a bare name left to the PATH search.
bool editor_program_usable(const std::string& program);
// The candidates in the order tried, for the running executable's path (absent: unknown).
std::vector<std::string> default_editor_candidates(const std::optional<std::string>& exe_path);
// The first usable candidate.
std::optional<std::string> default_editor(const std::optional<std::string>& exe_path);
// The running executable's path, as the system reports it.
std::optional<std::string> running_executable_path();

Status sys_open_editor_blocking(const std::string& program, const std::string& file);

}  // namespace qv
