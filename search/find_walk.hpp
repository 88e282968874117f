#pragma once
// The criteria search engine: prepares the criteria once, walks each root depth-first
// with an explicit stack, tests every entry (name, time, size, attributes, content, in
// that order), streams "dir" and "hit" events and ends with "done".
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"
#include "search/find_records.hpp"

namespace qv {

struct ResolvedRoot {
  std::string local;                    // the folder's local path
  std::vector<std::string> components;  // the root's path, unchanged
  std::string label;
};

// An entry held back for the duplicate phase, with the local path as the walk found it
// (raw bytes, not the display text) and its identity on disk.
struct Candidate {
  FindHit hit;
  std::string local_path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool regular = false;
};

double age_to_ms(const Age& age);
// The local path of a hit: its root's folder with each piece of rel appended.
std::string hit_full_path(const std::vector<ResolvedRoot>& roots, const FindHit& hit);

Result<FindSummary> run_find(const std::vector<ResolvedRoot>& roots, const Criteria& criteria, const OpFlag& cancel,
                             Channel& channel);

// Writes one event to the channel; a failed send is the channel's business, never the search's.
void send_find_event(Channel& channel, const std::string& event_json);

}  // namespace qv
