"""Dragging files out of the real application under Xvfb: XTest presses on a panel row and
moves the pointer away, the page asks for a native drag, and a small GTK window of another
program receives the drop. The URIs it gets must be GLib's own for the dragged paths."""
import ctypes
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "tests", "xvfb"))
from pagewd import press, wait_for, wait_names, wd  # noqa: E402

import gi  # noqa: E402

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

BUILD = os.environ["QV_BUILD_DIR"]
APP = os.path.join(BUILD, "quorvantile")
HOME = os.environ["HOME"]
HERE = os.path.dirname(os.path.abspath(__file__))

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


DATA = os.path.join(HOME, "drag")
NAME = "x#y%z ü 100%.txt"
os.makedirs(DATA)
with open(os.path.join(DATA, NAME), "w") as f:
    f.write("dragged")

xlib = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
dpy = xlib.XOpenDisplay(None)


def move(x, y):
    xtst.XTestFakeMotionEvent(dpy, -1, int(x), int(y), 0)
    xlib.XFlush(dpy)


def button(down):
    xtst.XTestFakeButtonEvent(dpy, 1, 1 if down else 0, 0)
    xlib.XFlush(dpy)


def drop(x0, y0):
    """Carries a held drag from (x0, y0) onto the drop target and lets go."""
    tx, ty = 1650, 450
    for i in range(1, 21):
        time.sleep(0.04)
        move(x0 + (tx - x0) * i / 20, y0 + (ty - y0) * i / 20)
    for i in range(6):
        time.sleep(0.06)
        move(tx + (i % 2), ty)
    time.sleep(0.2)
    button(False)


def main():
    target = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drop_target.py"), "1500", "300", "2"],
                              stdout=subprocess.PIPE, text=True)
    d = wd.Driver(APP)

    def read_drop():
        line = ""
        deadline = time.time() + 10
        while time.time() < deadline and not line:
            line = target.stdout.readline()
        return json.loads(line) if line else {}

    try:
        d.wait_for_bridge()
        try:
            d.cmd("POST", "/window/rect", {"width": 1360, "height": 860, "x": 0, "y": 0})
        except wd.WebDriverError:
            pass
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        check(wait_names(d, ["..", "drag"]), "the home folder is listed")
        press(d, "ArrowDown", "Enter")
        check(wait_names(d, ["..", NAME]), "the folder with the file is listed")
        check(json.loads(target.stdout.readline()).get("ready") is True, "the drop target is up")

        # The page's own drag: press on the row and move; the page asks for a native drag.
        # (The bridge is frozen, so the page's call cannot be watched; the drop shows it.)
        r = d.script("const e = [...document.querySelectorAll('.panel.left .row')].find(x => x.dataset.name === arguments[0]);"
                     "const b = e.getBoundingClientRect(); return [window.screenX + b.left + 30, window.screenY + b.top + b.height / 2];",
                     NAME)
        x0, y0 = r
        move(x0, y0)
        time.sleep(0.2)
        button(True)
        for i in range(1, 6):
            time.sleep(0.05)
            move(x0 + 4 * i, y0)
        drop(x0, y0)
        got = read_drop()
        want = GLib.filename_to_uri(os.path.join(DATA, NAME), None)
        check(got.get("uris") == [want], f"the other program receives GLib's URI ({got} vs {want})")
        check("\n" not in got.get("raw", "").strip("\r\n"), "one URI in the list, nothing more")
        # A drag asked for directly while the button is held: answered null once it has begun,
        # and dropped like the page's own.
        path = os.path.join(DATA, NAME)
        move(x0, y0)
        time.sleep(0.2)
        button(True)
        time.sleep(0.1)
        answer = d.run_async("try { return ['ok', await window.__QUORVANTILE__.invoke('drag_start', {paths: [arguments[0]]})]; }"
                             " catch (e) { return ['err', String(e)]; }", path)
        check(answer == ["ok", None], f"drag_start answers null once the drag has begun ({answer})")
        drop(x0, y0)
        got = read_drop()
        check(got.get("uris") == [want], f"the directly asked drag drops the same URI ({got})")
        # A path that is not absolute fails before any drag begins.
        bad = d.run_async("try { return ['ok', await window.__QUORVANTILE__.invoke('drag_start', {paths: ['rel/x']})]; }"
                          " catch (e) { return ['err', String(e)]; }")
        check(bad[0] == "err" and "rel/x" in bad[1], f"a relative path is refused ({bad})")
        # The window stops being a drag source after the drop: the page still answers.
        check(d.run_async("return await window.__QUORVANTILE__.invoke('integration_status', {});") is False,
              "the page still answers after the drop")
    finally:
        d.quit()
        target.kill()
    if failures:
        print(f"{len(failures)} failed", flush=True)
        sys.exit(1)
    print("all passed", flush=True)


main()
