"""Comparing in the real executable under Xvfb (WebKitWebDriver): Shift+F2 marks, in both
panels, what is missing or different on the other side, and leaves the sub-folders and the
folders of one side alone. The screenshot goes to $QV_SHOTS."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, check, finish  # noqa: E402
from pagewd import press, shot, text, type_text, wait_for, wait_names, wd  # noqa: E402

L = os.path.join(HOME, "cl")
R = os.path.join(HOME, "cr")
for d in (L, R):
    os.makedirs(os.path.join(d, "both"))
    with open(os.path.join(d, "same.txt"), "w") as f:
        f.write("same")
    os.utime(os.path.join(d, "same.txt"), (time.time() - 100, time.time() - 100))
with open(os.path.join(L, "both", "deep.txt"), "w") as f:
    f.write("not compared")
os.makedirs(os.path.join(L, "only-dir"))
for d, name, body in ((L, "left.txt", "l"), (R, "right.txt", "r"), (L, "size.txt", "short"), (R, "size.txt", "much longer")):
    with open(os.path.join(d, name), "w") as f:
        f.write(body)


def marked(d, side):
    return d.script("return [...document.querySelectorAll(arguments[0])].map(r => r.dataset.name).sort();",
                    f".panel.{side} .rows .row[aria-selected=\"true\"]")


def main():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        type_text(d, "cd cl")
        press(d, "Enter")
        check(wait_names(d, ["..", "both", "only-dir", "left.txt", "same.txt", "size.txt"]), "the left folder is listed")
        press(d, "Tab")
        type_text(d, "cd " + R)
        press(d, "Enter")
        check(wait_names(d, ["..", "both", "right.txt", "same.txt", "size.txt"], "right"), "the right folder is listed")
        press(d, "Tab")
        press(d, "Shift+F2")
        check(bool(wait_for(d, "(document.querySelector('.toast.show') || {}).textContent?.startsWith('Different or missing')", 10)),
              "Shift+F2 reports")
        toast = text(d, ".toast")
        check(toast == "Different or missing on the other side: 2 marked on the left, 2 on the right.", f"the notice ({toast})")
        check(marked(d, "left") == ["left.txt", "size.txt"], f"left marks ({marked(d, 'left')})")
        check(marked(d, "right") == ["right.txt", "size.txt"], f"right marks ({marked(d, 'right')})")
        shot(d, SHOTS, "compare-dirs-app")
    finally:
        d.quit()


try:
    main()
except Exception as e:
    check(False, f"raised {type(e).__name__}: {e}")
finish()
