"""Another program receiving a drag: a GTK window at (X, Y) that accepts text/uri-list and
prints what it received as one JSON line per drop, and quits after COUNT drops (1 unless
given).

    drop_target.py X Y [COUNT]
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

win = Gtk.Window()
win.move(int(sys.argv[1]), int(sys.argv[2]))
win.set_default_size(300, 300)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drop here"))
win.add(box)
box.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)


left = [int(sys.argv[3]) if len(sys.argv) > 3 else 1]


def received(w, ctx, x, y, data, info, t):
    print(json.dumps({"uris": data.get_uris(), "raw": data.get_data().decode("latin-1")}), flush=True)
    left[0] -= 1
    if left[0] == 0:
        GLib.timeout_add(300, Gtk.main_quit)


box.connect("drag-data-received", received)
win.connect("map-event", lambda *a: print(json.dumps({"ready": True}), flush=True))
GLib.timeout_add(30000, Gtk.main_quit)  # never hangs
win.show_all()
Gtk.main()
