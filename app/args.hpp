#pragma once
// The one argument reader every command uses. The first missing or mistyped argument
// becomes "invalid args `{key}` for command `{name}`: {reason}" and nothing is done.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

class Args {
 public:
  explicit Args(const CommandCall& call) : call_(call) {}

  Result<std::string> text(const char* key) const;
  Result<std::optional<std::string>> opt_text(const char* key) const;
  Result<std::vector<std::string>> texts(const char* key) const;
  Result<std::optional<std::vector<std::string>>> opt_texts(const char* key) const;
  Result<bool> flag(const char* key) const;
  Result<std::optional<bool>> opt_flag(const char* key) const;
  Result<std::uint32_t> u32(const char* key) const;
  Result<std::optional<std::uint32_t>> opt_u32(const char* key) const;
  Result<std::uint64_t> u64(const char* key) const;
  Result<std::optional<std::uint64_t>> opt_u64(const char* key) const;
  Result<std::int64_t> i64(const char* key) const;
  Result<double> number(const char* key) const;
  Result<std::optional<double>> opt_number(const char* key) const;
  // A record read by its own rules: the raw JSON member, present and not null.
  Result<Json> record(const char* key) const;
  Result<std::optional<Json>> opt_record(const char* key) const;
  // "__CHANNEL__:<id>" naming a channel of the calling window.
  Result<std::shared_ptr<Channel>> channel(const char* key) const;

  // The argument error text for `key` with `reason`.
  Err fail(const char* key, const std::string& reason) const;
  const CommandCall& call() const { return call_; }

 private:
  // The member for key: nullptr when absent; an error for a raw-body call.
  Result<const Json*> member(const char* key, bool required) const;
  const CommandCall& call_;
};

// A location's drive and path, pulled from `args` in that order under the keys every
// command uses; the first failure is the command's answer.
#define QV_LOCATION(args, drive_var, path_var)  \
  QV_TRY(drive_var, (args).text("drive"));      \
  QV_TRY(path_var, (args).texts("path"))

// How the JSON reader names a value's kind in "invalid type: {}, expected {}".
std::string describe_json_value(const Json& v);

}  // namespace qv
