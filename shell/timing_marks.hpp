#pragma once
// Start-up and listing figures without a browser driver: with QV_MARKS=1 in the environment
// the shell notes monotonic time stamps at the steps of its start (and the page reports the
// frames it has painted), one line on standard error each as it happens and all of them
// again when the program ends. Off, a mark costs one flag test.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

// Reads QV_MARKS once; notes the mark "main" when on.
void start_marks();
bool marks_on();
// Any thread. Names come from the shell or, checked, from the page.
void mark(std::string_view name);
// The summary of every mark noted, written once at the end of the program.
void print_marks();

// What the page may send as a mark: 1 to 64 characters of [a-z0-9:._-].
bool valid_mark_name(std::string_view name);
// The start time field (clock ticks since boot) of a /proc/<pid>/stat text; the command
// name in parentheses may itself hold spaces and parentheses.
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat);

}  // namespace qv::shell
