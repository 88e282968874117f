#pragma once
// A call the page posts by script message (the call road, calls.cpp): what it must hold
// before anything of it reaches a command.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/result.hpp"

namespace qv::shell {

struct CallMessage {
  std::string name;
  // Lower-case names; the key and the body token are never handed on.
  std::map<std::string, std::string> headers;
  // The token of a body sent ahead by the bulk road (`x-qv-body`), when one names it.
  std::optional<std::uint64_t> ahead;
  // JSON arguments as text; none for a raw call, whose body went ahead.
  std::optional<std::string> args;
};

// The parts of the message as the page sent them, each none when it was not a text:
// [key, name, headers as a JSON object of texts, arguments as JSON text or null]. A wrong or
// missing key is refused with "Forbidden", as the scheme refuses it.
Result<CallMessage> read_call_message(std::string_view key, const std::optional<std::string>& given,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& headers, std::optional<std::string> args);

}  // namespace qv::shell
