#pragma once
// The one mapping of input/output errors to the texts the page shows.
#include <string>
#include <system_error>

namespace qv {

// A system error number: the seven fixed texts, else the system's message alone.
std::string io_error_text(int errnum);
// An error made with a kind and a message: fixed text for the seven kinds, else the
// message cut before " (os error".
std::string io_error_text(const std::error_code& ec, const std::string& message);
// The same cut applied to any message.
std::string strip_os_error(const std::string& message);
// The system's message for errnum (strerror_r), thread-safe.
std::string system_message(int errnum);
// "<message> (os error N)" with the message in the C locale, whatever the user's locale:
// the page shows these texts as they come, so they must not depend on LANG. The text of
// the transfers, splitting and combining, which report the system's failure unchanged.
std::string os_error_text(int errnum);

}  // namespace qv
