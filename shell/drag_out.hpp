#pragma once
// Dragging files out of a window into other applications, on the main thread.
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/result.hpp"

namespace qv::shell {

// Makes the window a drag source for these URIs and begins the drag at the pointer; `done`
// gets the outcome once the drag has begun (or could not). The window stops being a drag
// source when the drag ends, dropped or not.
void begin_drag_out(GtkWidget* window, std::vector<std::string> uris, const std::function<void(Status)>& done);

}  // namespace qv::shell
