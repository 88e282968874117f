#pragma once
// The web process module of the bulk road (shell/bulk_module.cpp), carried inside the
// executable, and the folder WebKit loads it from.
#include <string>
#include <string_view>

namespace qv::shell {

// The module's bytes, as the build made them.
std::string_view bulk_module_bytes();

// `<base>/<identifier>-module-<hash of its bytes>`, holding the module as `qvbulk.so`, written
// out first if it is missing or not whole; empty when it could not be written (the page then
// uses the scheme alone).
std::string bulk_module_folder(const std::string& base, const std::string& identifier);

}  // namespace qv::shell
