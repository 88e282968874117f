"""Another program dragging files onto our window: a GTK window at the screen's top left
offers text/uri-list, and XTest moves the pointer from it to (x, y) with the button held.

    drag_source.py X Y PATH...
"""
import ctypes
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

tx, ty = int(sys.argv[1]), int(sys.argv[2])
uris = ["file://" + urllib.parse.quote(p) for p in sys.argv[3:]]

xlib = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
dpy = xlib.XOpenDisplay(None)

win = Gtk.Window()
win.move(0, 0)
win.set_default_size(160, 160)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                    Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda w, ctx, data, info, t: data.set_uris(uris))
box.connect("drag-end", lambda *a: GLib.timeout_add(500, Gtk.main_quit))


def steps():
    # Press on the source, move in small steps so the drag starts, hover, then drop.
    path = [(80, 80)] + [(80 + (tx - 80) * i // 20, 80 + (ty - 80) * i // 20) for i in range(1, 21)]
    xtst.XTestFakeMotionEvent(dpy, -1, 80, 80, 0)
    xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
    xlib.XFlush(dpy)
    for x, y in path[1:]:
        yield 40
        xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
        xlib.XFlush(dpy)
    for i in range(5):  # keep hovering so the target reports "over"
        yield 60
        xtst.XTestFakeMotionEvent(dpy, -1, tx + (i % 2), ty, 0)
        xlib.XFlush(dpy)
    yield 200
    xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
    xlib.XFlush(dpy)


gen = steps()


def tick():
    try:
        delay = next(gen)
    except StopIteration:
        return False
    GLib.timeout_add(delay, tick)
    return False


win.connect("map-event", lambda *a: GLib.timeout_add(300, tick))
GLib.timeout_add(15000, Gtk.main_quit)  # never hangs
win.show_all()
Gtk.main()
