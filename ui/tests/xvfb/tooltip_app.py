"""A page tooltip in the real executable under Xvfb: the pointer rests on a control with a
title until GTK shows its tooltip window; resizing the program's window, and moving it, takes
that tooltip away, and a later rest shows one again. The tooltip window is found on the X
display by its window type. Screenshots go to $QV_SHOTS."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, SHOTS, check, finish  # noqa: E402
from pagewd import wait_for, wd  # noqa: E402


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True).stdout


def shown_tooltips():
    """The ids of the tooltip windows mapped on the display."""
    ids = [line.split()[0] for line in run("xwininfo", "-root", "-children").splitlines() if line.strip().startswith("0x")]
    return [w for w in ids
            if "IsViewable" in run("xwininfo", "-id", w)
            and "_NET_WM_WINDOW_TYPE_TOOLTIP" in run("xprop", "-id", w, "_NET_WM_WINDOW_TYPE")]


def wait_until(fn, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if fn():
            return True
        time.sleep(0.1)
    return False


def geometry(win):
    out = run("xdotool", "getwindowgeometry", "--shell", win)
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def screenshot(name):
    run("import", "-window", "root", os.path.join(SHOTS, name + ".png"))


def main():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        wins = run("xdotool", "search", "--onlyvisible", "--name", "Quorvantile").split()
        check(len(wins) == 1, f"one program window ({wins})")
        win = wins[0]
        check(not shown_tooltips(), "no tooltip before the pointer rests anywhere")

        # The drive crumb of the left panel keeps its place when the window grows or shrinks
        # from its bottom right corner, so the pointer stays on it through the resize.
        title = d.script("return document.querySelector('.panel.left .crumb.drive').title;")
        box = d.script("const r = document.querySelector('.panel.left .crumb.drive').getBoundingClientRect();"
                       " return [r.left + r.width / 2, r.top + r.height / 2, devicePixelRatio];")

        def rest(nudge):
            x, y, _, _ = geometry(win)
            px, py = x + int(box[0] * box[2]) + nudge, y + int(box[1] * box[2])
            run("xdotool", "mousemove", str(px - 3), str(py))
            time.sleep(0.1)
            run("xdotool", "mousemove", str(px), str(py))
            return wait_until(shown_tooltips, 8)

        check(title == "Go to the root folder", f"the control has a title ({title})")
        check(rest(0), "resting on it shows the tooltip")
        screenshot("tooltip-shown")
        x, y, w, h = geometry(win)
        run("xdotool", "windowsize", "--sync", win, str(w - 240), str(h - 160))
        check(geometry(win)[2:] == (w - 240, h - 160), "the window was resized")
        check(wait_until(lambda: not shown_tooltips(), 3), "a resize takes the tooltip away")
        time.sleep(1.0)
        check(not shown_tooltips(), "and it does not come back while the pointer rests")
        screenshot("tooltip-after-resize")

        check(rest(2), "a new rest shows the tooltip again")
        run("xdotool", "windowmove", "--sync", win, str(x + 60), str(y + 40))
        check(geometry(win)[:2] == (x + 60, y + 40), "the window was moved")
        check(wait_until(lambda: not shown_tooltips(), 3), "a move takes the tooltip away")
        screenshot("tooltip-after-move")
    finally:
        d.quit()


try:
    main()
except Exception as e:
    check(False, f"raised {type(e).__name__}: {e}")
finish()
