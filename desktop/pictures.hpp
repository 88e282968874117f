#pragma once
// File icons and video pictures: this system has no source for them, so the commands
// validate, resolve and answer that there is no picture; the page draws its own.
#include <string>
#include <string_view>

namespace qv {

// The text after the last "." of the name's last component ("/" or "\" separated); empty
// when there is none, when the component starts with that "." or ends with it.
std::string_view file_extension(std::string_view name);
// Extensions whose icon belongs to each file rather than to its type (ASCII case ignored).
bool is_per_file_extension(std::string_view ext);

}  // namespace qv
