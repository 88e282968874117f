// The one error type of redeflux: a code and a message that grows a location line per
// layer that passes it on. Errors are values; nothing in the library throws.
#pragma once
#include <cstdint>
#include <string>
#if !defined(__clang__)
#include <source_location>
#endif
#include <utility>
#include <variant>

namespace redeflux {

// The source place of a check, filled in by default arguments at the call site.
struct Where {
  const char* file;
  unsigned line;
  unsigned column;
#if defined(__clang__)
  static constexpr Where current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE(),
                                 unsigned c = __builtin_COLUMN()) {
    return {f, l, c};
  }
#else
  static constexpr Where current(std::source_location s = std::source_location::current()) {
    return {s.file_name(), s.line(), s.column()};
  }
#endif
};

enum class ExitCode : std::uint8_t {
  RecompressFailed = 4,
  RoundtripMismatch = 5,
  InvalidCompressedWrapper = 12,
  ShortRead = 16,
  OsError = 17,
  MatchNotFound = 20,
  InvalidDeflate = 21,
  NoCompressionCandidates = 22,
  NonZeroPadding = 25,
  PredictionFailure = 26,
  PlainTextLimit = 27,
  OutOfMemory = 29,
};

const char* exit_code_name(ExitCode code);

struct RedefluxError {
  ExitCode exit_code = ExitCode::InvalidDeflate;
  std::string message;

  // The one-line form the archive side quotes: RedefluxErrorInternal { exit_code: ..., message: "..." }
  std::string text() const;
  // Appends "\n at file:line:column" naming the step that passes the error on.
  RedefluxError& at(Where where = Where::current());
};

// An error whose message is the failing check's text followed by the place it arose.
RedefluxError make_error(ExitCode code, std::string message,
                         Where where = Where::current());

// Where the library's diagnostics go (a reference missing from its chain, with the chain
// it walked); nowhere unless the program installs a sink. The sink may be called from any thread.
using DiagnosticSink = void (*)(const std::string& text);
void set_diagnostic_sink(DiagnosticSink sink);
void log_diagnostic(const std::string& text);

// The message of a call stopped by its cancel flag.
inline constexpr const char* kCancelledText = "cancelled";

// What the reader's input answers when it runs dry.
inline constexpr const char* kEndOfInputText = "unexpected end of input";

template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}
  Outcome(RedefluxError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const RedefluxError& error() const { return std::get<1>(v_); }
  RedefluxError& error() { return std::get<1>(v_); }

 private:
  std::variant<T, RedefluxError> v_;
};

struct Done {};
using Status = Outcome<Done>;

}  // namespace redeflux
