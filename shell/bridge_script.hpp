#pragma once
// The script injected at document start into our own page only: the page's one way to
// reach the back end (window.__QUORVANTILE__).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// `origin` is the page origin ("qv://localhost"); key and label are baked in.
std::string bridge_script(const std::string& key, const std::string& window_label, const std::string& origin);

// Bytes answers and raw request bodies from this size on take the bulk road when the web
// process has its module (shell/bulk_module.cpp): one shared-memory file each, passed with a
// user message. Through the scheme WebKit feeds an answer to the page in pieces of 8 KiB,
// each its own message between the processes and its own main-loop turn, and a body of
// 8 MiB came no faster: about 50 MB/s either way.
constexpr std::size_t kBulkFrom = 64 * 1024;

// A script's way to the page (copies in both processes, most of them in memmove) costs more
// per byte for one large script than for several small ones: a 9 MB listing took 310 ms from
// the send to its value in one script and 190 ms in pieces of 256 KiB. So a JSON array answer
// longer than `piece` goes in pieces of about that size, each its own script, cut between
// top-level elements; the last one hands the joined array over. Anything else goes in one
// script.
std::vector<std::string> answer_scripts(std::uint64_t token, const std::string& json, std::size_t piece);

// Elements of a large array answer sent ahead of it (Caller::answer_ahead): one script of
// whole elements joined by ",", which the bridge keeps under the token until the answer.
std::string part_script(std::uint64_t token, std::string_view elements);

// What of an array answer went ahead of it under one token: the bytes of elements sent (the
// commas between the pieces counted) and each piece's length with its first and last bytes,
// against which the answer's text is checked before only its rest is sent (reading the whole
// text again would cost the answer milliseconds for a check of our own code).
struct AnswerAhead {
  std::uint64_t token = 0;
  std::size_t sent = 0;
  struct Piece {
    std::size_t size;
    std::string ends;
  };
  std::vector<Piece> pieces;
  void add(std::string_view piece);
  // Whether `json` is an array that begins with the pieces, at their places.
  bool begins(const std::string& json) const;
};

// What is left of the array answer `json` once the elements in its first `sent` bytes after
// the "[" went ahead under `token`: the scripts of answer_scripts for the rest, the last one
// handing over the whole array. None when `sent` does not end at an element's end.
std::vector<std::string> rest_scripts(std::uint64_t token, const std::string& json, std::size_t sent,
                                      std::size_t piece);
// The end of an array answer whose leading elements went ahead under `token` and whose
// other elements, `elements` (whole ones joined by ",", or none), are held back: the scripts
// of answer_scripts for those, the last one handing over the whole array.
std::vector<std::string> held_scripts(std::uint64_t token, const std::string& elements, std::size_t piece);

}  // namespace qv::shell
