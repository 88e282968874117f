"""The window commands in the real executable under Xvfb (WebKitWebDriver): F11 starts the
terminal program first on PATH in the panel's folder (a stand-in records where it ran),
Ctrl+N opens a second window that runs its own page and lists its folder, and Alt+X closes
that window through the shell's window interface. Screenshots go to $QV_SHOTS."""
import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, TMP, check, finish  # noqa: E402
from pagewd import press, shot, text, wait_for, wait_names, wd  # noqa: E402


DATA = os.path.join(HOME, "work")
os.makedirs(os.path.join(DATA, "inside"))
with open(os.path.join(DATA, "note.txt"), "w") as f:
    f.write("n")

# The terminal stand-in, first on PATH: it writes its folder and arguments and ends.
BIN = os.path.join(HOME, ".local", "bin")
os.makedirs(BIN, exist_ok=True)
RECORD = os.path.join(TMP, "terminal-record")
fake = os.path.join(BIN, "x-terminal-emulator")
with open(fake, "w") as f:
    f.write("#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > '" + RECORD + ".tmp' && mv '" + RECORD + ".tmp' '" + RECORD + "'\n")
os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def app_windows():
    """The program's top-level windows on the display (the page names them after the product)."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Quorvantile"], capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]


def wait_until(fn, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    return None


def main():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        check(wait_names(d, ["..", "work"]), "the home folder is listed")
        press(d, "ArrowDown", "Enter")
        check(wait_names(d, ["..", "inside", "note.txt"]), "the generated folder is listed")
        check(text(d, ".panel.left .panel-path") == "C:" + DATA, "the panel is in the folder")

        # F11: the terminal of this platform, in the active tab's folder.
        press(d, "F11")
        recorded = wait_until(lambda: os.path.exists(RECORD) and open(RECORD).read(), 15)
        lines = (recorded or "").splitlines()
        check(bool(lines) and lines[0] == DATA, f"F11 starts the terminal in the panel's folder ({lines})")
        bar = d.script("return [...document.querySelectorAll('.fkey')].slice(10).map(k => k.textContent);")
        check(bar == ["F11Terminal", "F12Root shell"], f"the bar names the terminals ({bar})")

        # Ctrl+N: a second window with its own page. Its start writes the first-start mark
        # the first window took away, so the shared settings show that it ran and listed.
        before = app_windows()
        # The second window restores the saved layout: a cursor beyond the folder's end comes
        # back clamped to its last entry once that window has listed the folder.
        # This window stops writing the layout, so that only the second one can change it.
        d.script("localStorage.removeItem('tarnwickbole.seeded');"
                 " const s = JSON.parse(localStorage.getItem('tarnwickbole.session'));"
                 " s.left.tabs[0].cursor = 99; localStorage.setItem('tarnwickbole.session', JSON.stringify(s));"
                 " const put = Storage.prototype.setItem;"
                 " Storage.prototype.setItem = function (k, v) {"
                 "   if (k !== 'tarnwickbole.session') put.call(this, k, v); };")
        press(d, "Control+n")
        two = wait_until(lambda: len(app_windows()) > len(before) and app_windows(), 20)
        check(bool(two) and len(two) == len(before) + 1, f"Ctrl+N opens a second window ({before} -> {two})")
        check(bool(wait_for(d, "localStorage.getItem('tarnwickbole.seeded') === 'true'", 20)),
              "the second window's page started against the shared settings")
        listed = wait_for(d, "(c => c !== 99 ? String(c) : null)"
                             "(JSON.parse(localStorage.getItem('tarnwickbole.session')).left.tabs[0].cursor)", 20)
        check(listed == "2", f"the second window listed the folder and put the cursor on its last entry ({listed})")
        new = [w for w in (two or []) if w not in before]
        if new:
            out = os.path.join(SHOTS, "mainroad-second-window.png")

            def drawn():
                subprocess.run(["import", "-window", new[0], out], capture_output=True)
                return os.path.exists(out) and os.path.getsize(out) > 5000

            check(bool(wait_until(drawn, 10)), "the second window draws its page")
            # Alt+X in the second window closes it; the first one stays.
            subprocess.run(["xdotool", "windowfocus", "--sync", new[0]], capture_output=True)
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+x"], capture_output=True)
            gone = wait_until(lambda: new[0] not in app_windows(), 15)
            check(bool(gone), "Alt+X closes the second window")
            check(d.script("return document.querySelectorAll('.panel').length;") == 2, "the first window goes on")
        shot(d, SHOTS, "mainroad-first-window")
    finally:
        d.quit()


try:
    main()
except Exception as e:
    check(False, f"raised {type(e).__name__}: {e}")
finish()
