#pragma once
// The library's error value and the small result type every operation returns.
// Errors are values: nothing in vexarc throws across its interface or ends the process.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vexarc {

enum class ErrorKind : std::uint8_t {
  RejectedInput = 0,     // the caller's creation input is unusable
  Failed = 1,            // I/O, cancellation, unsupported features, coder start-up
  Damaged = 2,           // the archive's bytes are invalid, truncated or fail a checksum
  Password = 3,          // no password available, or the password is wrong
  NothingMatched = 4,    // the given names select nothing
  LegalNotAccepted = 5,  // the archive's legal statement has not been accepted
};

// A complete user text and its kind; nothing is added to the message above the library.
struct ArchiveError {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;
};

inline ArchiveError archive_error(ErrorKind k, std::string msg) { return ArchiveError{k, std::move(msg)}; }
inline ArchiveError cancelled_error() { return ArchiveError{ErrorKind::Failed, "Cancelled."}; }

// A value or an error. T and E must differ; both convert implicitly so that
// `return value;` and `return error;` read naturally at the call site.
template <class T, class E>
class Outcome {
 public:
  Outcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Outcome(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Outcome<void, E> {
 public:
  Outcome() = default;
  Outcome(E e) : e_(std::move(e)) {}
  explicit operator bool() const { return !e_; }
  bool ok() const { return !e_; }
  E& error() { return *e_; }
  const E& error() const { return *e_; }

 private:
  std::optional<E> e_;
};

template <class T>
using ArcResult = Outcome<T, ArchiveError>;
using ArcStatus = Outcome<void, ArchiveError>;

// Writes "WARNING: " and the text on standard error in one piece.
void report_warning(const std::string& text);

}  // namespace vexarc
