#pragma once
// Saved login passwords, kept only in the desktop's Secret Service, one item per account
// text. Every operation opens its own encrypted session, does one thing and lets go; the
// callers run them as jobs on the worker pool, as they block on D-Bus and on prompts.
#include <optional>
#include <string>

#include "app/result.hpp"
#include "remote/secret.hpp"

namespace qv {

// The stored password, or none for every failure (the caller connects without one).
std::optional<Secret> read_saved_password(const std::string& account);
bool has_saved_password(const std::string& account);
// Success when nothing is stored afterwards; else the store's description.
Status forget_saved_password(const std::string& account);
// save: stores the password ("Cannot save the password: " and the description on
// failure); otherwise forgets any stored one.
Status save_or_forget_password(const std::string& account, const Secret& password, bool save);

}  // namespace qv
