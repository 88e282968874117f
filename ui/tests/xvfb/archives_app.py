"""Archives in the real executable under Xvfb (WebKitWebDriver): Alt+F5 packs a folder into a
ZIP that unzip accepts, Enter opens the ZIP as a frame, Alt+F9 unpacks it into the other panel,
and Enter on a file inside the archive copies it into the private folder to open it.
Screenshots go to $QV_SHOTS (default: inside the test's temporary folder)."""
import glob
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, check, finish  # noqa: E402
from pagewd import names, press, shot, type_text, wait_for, wait_names, wd  # noqa: E402


ROOT = os.path.join(HOME, "arcs")
SRC, DST, OUT = (os.path.join(ROOT, n) for n in ("src", "dst", "out"))
for p in (os.path.join(SRC, "docs"), DST, OUT):
    os.makedirs(p)
with open(os.path.join(SRC, "docs", "a.txt"), "w") as f:
    f.write("alpha " * 30000)
DIALOG = "document.querySelector('.dialog') !== null"
NO_DIALOG = "document.querySelector('.dialog') === null"
REPORT = "[...document.querySelectorAll('.dialog')].some(d => d.textContent.includes(%s))"


def cd(d, side, path):
    type_text(d, "cd " + path)
    press(d, "Enter")
    return bool(wait_for(d, "document.querySelector('.panel.%s .panel-path').textContent === %s" % (side, json.dumps("C:" + path))))


def phase_zip():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        check(cd(d, "left", SRC), "the left panel on the sources")
        press(d, "Tab")
        check(cd(d, "right", DST), "the right panel on the target")
        press(d, "Tab", "Home", "ArrowDown")
        press(d, "Alt+F5")
        check(bool(wait_for(d, DIALOG)), "Alt+F5 opens the pack form")
        d.script("const s = document.querySelector('.dialog select[name=format]');"
                 " s.value = 'zip'; s.dispatchEvent(new Event('change', {bubbles: true}));")
        got = d.script("return document.querySelector('.dialog input[name=name]').value;")
        check(got == "docs.zip", f"the format names the archive ({got})")
        shot(d, SHOTS, "arc-01-pack-form")
        press(d, "Enter")
        check(bool(wait_for(d, REPORT % json.dumps("Packed"), 30)), "the pack reports")
        press(d, "Enter")
        zipfile = os.path.join(DST, "docs.zip")
        t = subprocess.run(["unzip", "-t", zipfile], capture_output=True, text=True)
        check(t.returncode == 0 and "No errors detected" in t.stdout, "unzip -t accepts the archive")

        wait_for(d, NO_DIALOG)
        check(cd(d, "left", OUT), "the left panel on an empty folder")
        press(d, "Tab", "End", "Enter")
        check(wait_names(d, ["..", "docs"], "right", 15), f"Enter opens the ZIP as a folder ({names(d, 'right')})")
        shot(d, SHOTS, "arc-02-inside")
        press(d, "Alt+F9")
        check(bool(wait_for(d, DIALOG)), "Alt+F9 opens the unpack form")
        shot(d, SHOTS, "arc-03-unpack-form")
        press(d, "Enter")
        check(bool(wait_for(d, REPORT % json.dumps("Unpacked"), 30)), "the unpack reports")
        press(d, "Enter")
        out = os.path.join(OUT, "docs", "a.txt")
        same = subprocess.run(["cmp", "-s", out, os.path.join(SRC, "docs", "a.txt")]).returncode == 0
        check(same, "unpacked byte for byte")

        # A file inside the archive: copied into the private folder before it is opened.
        wait_for(d, NO_DIALOG)
        press(d, "ArrowDown", "Enter")
        check(wait_names(d, ["..", "a.txt"], "right", 15), "into the archive's folder")
        press(d, "End", "Enter")
        private = [os.environ.get("XDG_RUNTIME_DIR") or "", os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join(HOME, ".cache"))]
        found = wait_for(d, "[...document.querySelectorAll('.toast')].map(t => t.textContent).find(t => !t.startsWith('Welcome'))", 20)
        copies = [p for base in private if base for p in glob.glob(os.path.join(base, "Quorvantile", "*", "docs", "a.txt"))]
        check(bool(copies), f"the file is copied into the private folder ({copies}; toast: {found})")
        shot(d, SHOTS, "arc-04-opened")
    finally:
        d.quit()


try:
    phase_zip()
except Exception as e:  # a phase that breaks is a failure
    check(False, f"phase_zip raised {type(e).__name__}: {e}")

finish()
