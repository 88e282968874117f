/*
 * Checks a call message before any of it reaches a command. The key is checked first, then the
 * name and headers. Header names are lower-cased, and the body token is read apart from the other
 * headers. A call must carry JSON arguments, a body token, or both.
 */
#include "shell/call_message.hpp"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "shell/launch_key.hpp"

namespace qv::shell {

Result<CallMessage> read_call_message(std::string_view key, const std::optional<std::string>& given,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& headers, std::optional<std::string> args) {
  // The key is checked before the form, so a wrong key is always "Forbidden", even when the rest
  // is malformed.
  if (!given || !key_matches(key, *given)) return err("Forbidden");
  static const char kBad[] = "Bad call message";
  if (!name || name->empty() || !headers) return err(kBad);
  const auto h = nlohmann::json::parse(*headers, nullptr, false);
  if (!h.is_object()) return err(kBad);
  CallMessage m;
  m.name = *name;
  for (const auto& [k, v] : h.items()) {
    if (!v.is_string()) return err(kBad);
    std::string lower = k;
    // The cast to unsigned char keeps bytes above 0x7F out of tolower's undefined range.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string& text = v.get_ref<const std::string&>();
    if (lower == "x-qv-body") {
      std::uint64_t token = 0;
      // For example, "42" gives 42, while "9x" (end stops at 'x') or an overflowing number gives
      // 0.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), token);
      // A token that names nothing sent ahead is refused where the staged bodies are.
      m.ahead = ec == std::errc() && end == text.data() + text.size() ? token : 0;
    } else if (lower != "x-qv-key") {
      // Names that differ only in case land on one entry, and the later one in iteration order
      // wins.
      m.headers[lower] = text;
    }
  }
  // Any x-qv-body header, even one read as 0, sets ahead, so only a message with neither it nor
  // arguments is refused.
  if (!args && !m.ahead) return err(kBad);
  m.args = std::move(args);
  return m;
}

}  // namespace qv::shell
