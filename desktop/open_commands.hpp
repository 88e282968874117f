#pragma once
// Handing files, folders, links and command lines over to the desktop: the bodies of
// sys_open, sys_open_url, sys_reveal and sys_run, on local paths.
#include <string>

#include "app/result.hpp"

namespace qv {

// An http(s) link with no white space (Unicode White_Space) and no double quote in it.
bool is_openable_link(const std::string& url);
// The folder sys_reveal shows: a folder itself, anything else (or nothing) its parent.
std::string reveal_folder(const std::string& path);

Status sys_open_blocking(const std::string& path);
Status sys_open_url_blocking(const std::string& url);
Status sys_reveal_blocking(const std::string& path);
Status sys_run_blocking(const std::string& folder, const std::string& line);

}  // namespace qv
