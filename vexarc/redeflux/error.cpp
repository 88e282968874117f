/*
 * Supplies the readable names of exit codes, the one-line quoted text of an error, and the
 * location lines an error gathers as it is passed on. It also holds a process-wide diagnostic sink
 * in an atomic pointer, so any thread may install it or log through it.
 */
#include "redeflux/error.hpp"

#include <atomic>
#include <cstring>

namespace redeflux {

const char* exit_code_name(ExitCode code) {
  switch (code) {
    case ExitCode::RecompressFailed: return "RecompressFailed";
    case ExitCode::RoundtripMismatch: return "RoundtripMismatch";
    case ExitCode::InvalidCompressedWrapper: return "InvalidCompressedWrapper";
    case ExitCode::ShortRead: return "ShortRead";
    case ExitCode::OsError: return "OsError";
    case ExitCode::MatchNotFound: return "MatchNotFound";
    case ExitCode::InvalidDeflate: return "InvalidDeflate";
    case ExitCode::NoCompressionCandidates: return "NoCompressionCandidates";
    case ExitCode::NonZeroPadding: return "NonZeroPadding";
    case ExitCode::PredictionFailure: return "PredictionFailure";
    case ExitCode::PlainTextLimit: return "PlainTextLimit";
    case ExitCode::OutOfMemory: return "OutOfMemory";
  }
  // Reached only for a value outside the named codes.
  return "Unknown";
}

std::string RedefluxError::text() const {
  std::string out = "RedefluxErrorInternal { exit_code: ";
  out += exit_code_name(exit_code);
  out += ", message: \"";
  // Escaping keeps the multi-line message, with its location lines, inside the one-line quoted
  // form.
  for (char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += "\" }";
  return out;
}

namespace {
// Location lines name the file from the library folder on, so they do not depend on
// where the tree was checked out.
const char* short_file(const char* path) {
  const char* found = nullptr;
  // Keeps the last "redeflux/" match, so /src/redeflux/redeflux/error.cpp gives
  // redeflux/error.cpp; a path without that text is kept whole.
  for (const char* p = path; (p = std::strstr(p, "redeflux/")) != nullptr; ++p) found = p;
  return found ? found : path;
}
}  // namespace

RedefluxError& RedefluxError::at(Where where) {
  message += "\n at ";
  message += short_file(where.file);
  message += ':';
  message += std::to_string(where.line);
  message += ':';
  message += std::to_string(where.column);
  return *this;
}

namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}

void set_diagnostic_sink(DiagnosticSink sink) { g_sink.store(sink); }

void log_diagnostic(const std::string& text) {
  // When no sink is installed, the text is dropped.
  if (DiagnosticSink s = g_sink.load()) s(text);
}

RedefluxError make_error(ExitCode code, std::string message, Where where) {
  RedefluxError e{code, std::move(message)};
  // Every error made here carries at least the location where it arose.
  e.at(where);
  return e;
}

}  // namespace redeflux
