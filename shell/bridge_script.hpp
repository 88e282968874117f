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

// A script's way to the page (copies in both processes, most of them in memmove) costs more
// per byte for one large script than for several small ones: a 9 MB listing took 310 ms from
// the send to its value in one script and 190 ms in pieces of 256 KiB. So a JSON array answer
// longer than `piece` goes in pieces of about that size, each its own script, cut between
// top-level elements; the last one hands the joined array over. Anything else goes in one
// script.
std::vector<std::string> answer_scripts(std::uint64_t token, const std::string& json, std::size_t piece);

}  // namespace qv::shell
