/*
 * Moves one local path into the user's trash through GIO's g_file_trash, returning an empty Status
 * on success or an error holding GIO's message.
 */
#include "fs/trash.hpp"

#include <gio/gio.h>

namespace qv {

Status move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  // GIO may leave the error null or without a message, so a fixed text keeps the failure from
  // being empty.
  std::string text = error && error->message ? error->message : "the trash service failed";
  g_clear_error(&error);
  return err(std::move(text));
}

std::string recycle_bin_text(const std::string& service_text) {
  return "Cannot move to the recycle bin: " + service_text + ". Use Shift+Delete to delete permanently.";
}

}  // namespace qv
