#pragma once
// The script injected at document start into our own page only: the page's one way to
// reach the back end (window.__QUORVANTILE__).
#include <string>

namespace qv::shell {

// `origin` is the page origin ("qv://localhost"); key and label are baked in.
std::string bridge_script(const std::string& key, const std::string& window_label, const std::string& origin);

}  // namespace qv::shell
