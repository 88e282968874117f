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


def main():
    target = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drop_target.py"), "1500", "300"],
                              stdout=subprocess.PIPE, text=True)
    d = wd.Driver(APP)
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

        # Record what the page asks and answers, then drag the row.
        d.script("""
            const B = window.__QUORVANTILE__, inv = B.invoke.bind(B);
            window.__drag = [];
            B.invoke = async (n, a, o) => {
              if (n !== 'drag_start') return inv(n, a, o);
              try { const r = await inv(n, a, o); window.__drag.push(['ok', a, r]); return r; }
              catch (e) { window.__drag.push(['err', a, String(e)]); throw e; }
            };""")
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
        asked = wait_for(d, "window.__drag.length > 0 && window.__drag", 5)
        check(bool(asked) and asked[0][0] == "ok" and asked[0][2] is None,
              f"drag_start answers null once the drag has begun ({asked})")
        if asked:
            check(asked[0][1] == {"paths": [os.path.join(DATA, NAME)]}, f"the page sends the row's path ({asked[0][1]})")
        tx, ty = 1650, 450
        for i in range(1, 21):
            time.sleep(0.04)
            move(x0 + (tx - x0) * i / 20, y0 + (ty - y0) * i / 20)
        for i in range(6):
            time.sleep(0.06)
            move(tx + (i % 2), ty)
        time.sleep(0.2)
        button(False)
        line = ""
        deadline = time.time() + 10
        while time.time() < deadline and not line:
            line = target.stdout.readline()
        got = json.loads(line) if line else {}
        want = GLib.filename_to_uri(os.path.join(DATA, NAME), None)
        check(got.get("uris") == [want], f"the other program receives GLib's URI ({got} vs {want})")
        check("\n" not in got.get("raw", "").strip("\r\n"), "one URI in the list, nothing more")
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
