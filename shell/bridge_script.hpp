#pragma once
// The script injected at document start into our own page only: the page's one way to
// reach the back end (window.__QUORVANTILE__).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::shell {

// `origin` is the page origin ("qv://localhost"); key and label are baked in.
std::string bridge_script(const std::string& key, const std::string& window_label, const std::string& origin);

// WebKit copies a script on its way to the page at a cost that grows faster than its length
// (a 9 MB listing took a quarter of a second to arrive, far more than its parse), so a JSON
// array answer longer than `piece` goes in pieces of about that size, each its own script,
// cut between top-level elements; the last one hands the joined array over. Anything else
// goes in one script.
std::vector<std::string> answer_scripts(std::uint64_t token, const std::string& json, std::size_t piece);

}  // namespace qv::shell
