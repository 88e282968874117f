/*
 * Drives the fs_find command through the test call path and records what it streamed. run_fs_find
 * makes an AppState if none is given, calls fs_find with its progress pointed at channel 3,
 * snapshots that channel's events into a FindRun, and parses a non-error answer as the summary.
 * FindRun's hits and rels pick the hit payloads and their rel paths out of those events.
 * peer_lines turns an external command's output into a rel set of the same shape, so tests can
 * compare the two.
 */
#pragma once
// Running fs_find through the real router in tests, with its channel recorded.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/test_support.hpp"

namespace qv::test {

struct FindRun {
  Answer answer;
  std::vector<Json> events;
  Json summary;  // the answer parsed, when it is JSON

  // Keeps only events whose kind is "hit", in channel order; "dir" and "done" events are skipped.
  std::vector<Json> hits() const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["kind"] == "hit") out.push_back(e["hit"]);
    return out;
  }
  // A set, so order is lost and repeated rel values collapse into one; it compares directly with
  // the set peer_lines returns.
  std::set<std::string> rels() const {
    std::set<std::string> out;
    for (const auto& h : hits()) out.insert(h["rel"].get<std::string>());
    return out;
  }
};

// The drive is always "C", and the path is the absolute folder split into components.
inline Json root_of(const std::string& abs, const std::string& label = "L:\\") {
  return Json{{"drive", "C"}, {"path", components(abs)}, {"label", label}};
}

inline FindRun run_fs_find(const Json& roots, const Json& criteria, std::uint32_t op = 7,
                           std::shared_ptr<AppState> st = nullptr) {
  if (!st) st = std::make_shared<AppState>();
  auto caller = std::make_shared<TestCaller>();
  // The id 3 is the one named by the "__CHANNEL__:3" progress value below; the recorded events
  // come only from this channel.
  auto ch = caller->make_channel(3);
  CallOptions o;
  o.caller = caller;
  FindRun r;
  r.answer = call(st, "fs_find",
                  Json{{"roots", roots}, {"criteria", criteria}, {"op", op}, {"progress", "__CHANNEL__:3"}}, o);
  r.events = ch->snapshot();
  // An error answer leaves summary default-constructed, so callers check answer first.
  if (!r.answer.is_error()) r.summary = Json::parse(r.answer.text);
  return r;
}

// The lines of a peer's output as a set, each made relative to `base` (with its "/").
inline std::set<std::string> peer_lines(const std::string& command, const std::string& base) {
  std::set<std::string> out;
  std::string text = run_capture(command);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    // Example: with base "/tmp/t", the line "/tmp/t/a/b/" becomes "a/b"; a "./a" line becomes "a";
    // other lines are kept as they are, apart from trailing slashes.
    if (line.rfind(base + "/", 0) == 0) line = line.substr(base.size() + 1);
    else if (line.rfind("./", 0) == 0) line = line.substr(2);
    while (!line.empty() && line.back() == '/') line.pop_back();
    out.insert(line);
  }
  return out;
}

}  // namespace qv::test
