#pragma once
// The one reader of the chunk headers that the raw-body writes carry in x-tb: printable
// ASCII (or tab), percent-encoded UTF-8 of one JSON object, or of an array of the
// fields in order. Every field must come exactly once; other keys are ignored.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

struct HeaderField {
  const char* name;
  // Stores the value, or answers the type fault ("invalid type: ..., expected ...").
  std::function<Status(const Json&)> read;
};

// Texts name the fault and, as the JSON reader does, the line and column where reading
// stopped: "missing field `x` at line 1 column 57".
Status read_chunk_header(const std::string& value, const char* record_name, const std::vector<HeaderField>& fields);

// The field readers both headers use.
Status header_text(const Json& j, std::string& out);
Status header_texts(const Json& j, std::vector<std::string>& out);
Status header_flag(const Json& j, bool& out);
Status header_number(const Json& j, double& out);
Status header_u32(const Json& j, std::uint32_t& out);

}  // namespace qv
