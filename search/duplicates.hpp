#pragma once
// The duplicate phase of the criteria search: groups the walk's candidates by lower-cased
// name and/or size, refines by SHA-256 of the first 64 KiB and then of the whole file,
// orders the groups by wasted space and sends their members as hits.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"
#include "search/find_records.hpp"
#include "search/find_walk.hpp"

namespace qv {

using Sha256 = std::array<unsigned char, 32>;

// SHA-256 of the first min(size, 65536) bytes of a regular file (a link is refused),
// reading no more than `size`; a failed read counts as no bytes. False when the file
// cannot be opened as a regular file.
bool hash_file_head(const std::string& path, std::uint64_t size, Sha256& out);
// SHA-256 of the first `size` bytes of a regular file (a link is refused), read in
// 256 KiB pieces with `cancel` tested before each; false when it cannot be opened or
// read in full, or when a cancel stopped it.
bool hash_file_whole(const std::string& path, std::uint64_t size, const OpFlag& cancel, Sha256& out);

// Returns the number of hits sent.
std::uint64_t find_duplicates(std::vector<Candidate>& candidates, const Dupes& dupes, const OpFlag& cancel,
                              Channel& channel);

}  // namespace qv
