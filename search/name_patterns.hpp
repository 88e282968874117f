#pragma once
// The name patterns of the search tools: one line such as "*.jpg; *.png" becomes a list
// of lower-cased wildcard patterns ("*" any run, "?" one character, nothing else
// special), and a name matches when any pattern covers the whole lower-cased name.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One pattern, already lower-cased, as code points.
using NamePattern = std::u32string;

// Splits at Unicode white space, "," and ";"; empty pieces are dropped; never empty:
// a text without any piece gives the single pattern "*".
std::vector<NamePattern> parse_name_patterns(std::string_view text);

// Whole-name wildcard test of an already lower-cased name. One backtracking point (the
// last "*"), no recursion, no allocation: at most about |name| x |pattern| steps.
bool wildcard_match(std::u32string_view pattern, std::u32string_view name);

// Matches many names against one pattern list, lower-casing each name once. Keeps
// scratch buffers, so one instance serves one thread.
class NameMatcher {
 public:
  explicit NameMatcher(std::vector<NamePattern> patterns);
  // `name` is the entry's name as UTF-8 (invalid bytes are replaced before lower-casing).
  bool matches(std::string_view name);
  const std::vector<NamePattern>& patterns() const { return patterns_; }

 private:
  // For ASCII names (nearly all of them): the patterns written only in ASCII, as bytes.
  // A pattern holding any other character can never cover an ASCII name, since "?" and
  // literals each take one code point. `suffix` marks "*" followed by literals only.
  struct AsciiPattern {
    std::string text;
    bool suffix = false;
  };
  std::vector<NamePattern> patterns_;
  std::vector<AsciiPattern> ascii_;
  std::u32string chars_;
  std::string scratch_;
};

}  // namespace qv
