#pragma once
// The failures of the SFTP client and the one line of text each becomes for the user.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace qv {

struct SftpError {
  enum class Kind { Status, Transport, Timeout, Limit, Unexpected, Other };
  Kind kind = Kind::Other;
  std::uint32_t code = 0;  // status kind only
  std::string text;        // status: the server's message; transport/limit/other: the description
  std::string lang;        // status only; never shown

  static SftpError status(std::uint32_t code, std::string message, std::string lang = {}) {
    return {Kind::Status, code, std::move(message), std::move(lang)};
  }
  static SftpError transport(std::string what) { return {Kind::Transport, 0, std::move(what), {}}; }
  static SftpError timeout() { return {Kind::Timeout, 0, {}, {}}; }
  static SftpError limit(std::string what) { return {Kind::Limit, 0, std::move(what), {}}; }
  static SftpError unexpected() { return {Kind::Unexpected, 0, {}, {}}; }
  static SftpError other(std::string what) { return {Kind::Other, 0, std::move(what), {}}; }
};

// The user's text; names neither the path nor the operation.
std::string sftp_error_text(SftpError e);

// A value or an SFTP failure.
template <class T>
class SftpResult {
 public:
  SftpResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  SftpResult(SftpError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  SftpError& error() { return std::get<1>(v_); }
  const SftpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SftpError> v_;
};

}  // namespace qv
