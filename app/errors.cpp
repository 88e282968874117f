/*
 * Turns system error numbers and error codes into the texts the page shows. fixed_text gives a
 * short text for eight errno values, with EACCES and EPERM sharing one. io_error_text prefers that
 * text, and otherwise uses the system's message or the given message with its os-error tail cut
 * off. os_error_text writes the C-locale message with the number appended.
 */
#include "app/errors.hpp"

#include <locale.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qv {

namespace {
const char* fixed_text(int e) {
  switch (e) {
    case ENOENT: return "Not found";
    case EACCES:
    case EPERM: return "Access denied";
    case EEXIST: return "Already exists";
    case ENOTEMPTY: return "The folder is not empty";
    case EROFS: return "The drive is read-only";
    case ENOSPC: return "The disk is full";
    case EBUSY: return "The file is in use by another program";
    default: return nullptr;
  }
}
}  // namespace

std::string system_message(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error");
}

std::string os_error_text(int errnum) {
  // Made once, on first call. If newlocale fails, every text becomes "Unknown error N".
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const char* msg = c_locale ? strerror_l(errnum, c_locale) : nullptr;
  std::string text = msg ? msg : fmt::format("Unknown error {}", errnum);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string strip_os_error(const std::string& message) {
  auto pos = message.find(" (os error");
  return pos == std::string::npos ? message : message.substr(0, pos);
}

std::string io_error_text(int errnum) {
  if (const char* f = fixed_text(errnum)) return f;
  return system_message(errnum);
}

std::string io_error_text(const std::error_code& ec, const std::string& message) {
  // On this system, system-category codes also hold errno values, so both categories use the same
  // table; codes of other categories fall through to the message.
  if (ec && ec.category() == std::generic_category()) {
    if (const char* f = fixed_text(ec.value())) return f;
  } else if (ec && ec.category() == std::system_category()) {
    if (const char* f = fixed_text(ec.value())) return f;
  }
  return strip_os_error(message);
}

}  // namespace qv
