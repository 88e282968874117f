#pragma once
// The user's freedesktop trash, through GIO: one local path in, success or the trash
// service's own error text out.
#include <string>

#include "app/result.hpp"

namespace qv {

Status move_to_trash(const std::string& path);
// "Cannot move to the recycle bin: {}. Use Shift+Delete to delete permanently."
std::string recycle_bin_text(const std::string& service_text);

}  // namespace qv
