"""File work in the real executable under Xvfb (WebKitWebDriver): F5 onto files that exist
asks "File exists" with its answers, each answer doing what it says on disk; a slow copy's
job window goes to the tray with F2, the panels stay usable, and its Cancel there leaves no
half file under its final name. Screenshots go to $QV_SHOTS."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, check, finish  # noqa: E402
from pagewd import cursor, names, painted, press, shot, text, type_text, wait_for, wait_names, wd  # noqa: E402

FW = os.path.join(HOME, "fw")
DIALOG = "document.querySelector('.dialog') !== null"
NO_DIALOG = "document.querySelector('.dialog') === null"
MIB = 1024 * 1024


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def booted(d):
    d.wait_for_bridge()
    return bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15))


def panels_on(d, left, right):
    """The left panel on `left`, the right one on `right`, the left one active again."""
    type_text(d, "cd " + left)
    press(d, "Enter")
    wait_for(d, "document.querySelector('.panel.left .panel-path').textContent === %s" % json.dumps("C:" + left))
    press(d, "Tab")
    type_text(d, "cd " + right)
    press(d, "Enter")
    ok = wait_for(d, "document.querySelector('.panel.right .panel-path').textContent === %s" % json.dumps("C:" + right))
    press(d, "Tab")
    return bool(ok)


def dialog_text(d):
    return d.script("return (document.querySelector('.dialog') || {}).textContent || null;")


def phase_file_exists():
    src, dst = os.path.join(FW, "src"), os.path.join(FW, "dst")
    now = time.time()
    # Newer at the source: a, b, c; older at the source: d. e is new to the target.
    for n in "abc":
        write(os.path.join(src, n + ".txt"), f"new {n}\n".encode(), now)
        write(os.path.join(dst, n + ".txt"), f"old {n} old\n".encode(), now - 86400)
    write(os.path.join(src, "d.txt"), b"older d\n", now - 2 * 86400)
    write(os.path.join(dst, "d.txt"), b"newer d at the target\n", now - 86400)
    write(os.path.join(src, "e.txt"), b"only at the source\n", now)
    d = wd.Driver(APP)
    try:
        check(booted(d), "the page boots for the file work")
        check(panels_on(d, src, dst), "the panels are on the source and the target")
        check(wait_names(d, ["..", "a.txt", "b.txt", "c.txt", "d.txt", "e.txt"]), f"the source is listed ({names(d)})")
        # Everything marked (Ctrl+A), F5, the form's Enter.
        press(d, "Control+a", "F5")
        check(bool(wait_for(d, DIALOG)), "F5 asks for the target")
        press(d, "Enter")
        check(bool(wait_for(d, "document.querySelector('.dialog .conflict') !== null", 15)), "File exists is asked")
        painted(d)
        shot(d, SHOTS, "filework-file-exists")
        q = dialog_text(d) or ""
        title = d.script("return (document.querySelector('.dialog .dlg-title-text') || {}).textContent || null;")
        check("File exists" in (title or q), f"the question's title ({title})")
        check('"a.txt" already exists.' in q and "source is newer" in q, f"the question names the file and the dates ({q})")
        buttons = d.script("return [...document.querySelectorAll('.dialog button')].map(b => b.textContent.trim());")
        for want in ("Overwrite", "Skip", "Older only", "Keep both", "Cancel"):
            check(any(b.replace("\u00a0", " ").startswith(want) or want in b for b in buttons), f"the answer {want} is offered ({buttons})")
        # a: Overwrite (o); b: Skip (s); c: Keep both (b); d (older at the source): "Older only"
        # for all that follow (a, then r) skips it.
        press(d, "o")
        check(bool(wait_for(d, "(document.querySelector('.dialog') || {}).textContent?.includes('\"b.txt\" already exists.')", 15)),
              "the next question is about b.txt")
        press(d, "s")
        check(bool(wait_for(d, "(document.querySelector('.dialog') || {}).textContent?.includes('\"c.txt\" already exists.')", 15)),
              "then about c.txt")
        press(d, "b")
        check(bool(wait_for(d, "(document.querySelector('.dialog') || {}).textContent?.includes('\"d.txt\" already exists.')", 15)),
              "then about d.txt, older at the source")
        check("source is older" in (dialog_text(d) or ""), "the question says the source is older")
        press(d, "a", "r")
        check(bool(wait_for(d, "document.querySelector('.dialog .msg') !== null && !document.querySelector('.dialog .conflict')", 30)),
              "the copy ends with its report")
        report = dialog_text(d) or ""
        shot(d, SHOTS, "filework-exists-report")
        press(d, "Enter")
        wait_for(d, NO_DIALOG)
        check(read(os.path.join(dst, "a.txt")) == b"new a\n", "Overwrite replaced a.txt")
        check(read(os.path.join(dst, "b.txt")) == b"old b old\n", "Skip kept b.txt")
        check(read(os.path.join(dst, "c.txt")) == b"old c old\n" and read(os.path.join(dst, "c (1).txt")) == b"new c\n",
              "Keep both kept c.txt and numbered the copy")
        check(read(os.path.join(dst, "d.txt")) == b"newer d at the target\n", "Older only kept the newer d.txt")
        check(read(os.path.join(dst, "e.txt")) == b"only at the source\n", f"the new file was copied ({report})")
        check(sorted(os.listdir(dst)) == ["a.txt", "b.txt", "c (1).txt", "c.txt", "d.txt", "e.txt"],
              f"nothing else at the target ({sorted(os.listdir(dst))})")

        # Cancel in the question stops the job: nothing more is copied.
        write(os.path.join(src, "f.txt"), b"f\n", now)
        press(d, "Control+a", "F5")
        wait_for(d, DIALOG)
        press(d, "Enter")
        check(bool(wait_for(d, "document.querySelector('.dialog .conflict') !== null", 15)), "asked again")
        press(d, "Escape")
        wait_for(d, "document.querySelector('.dialog .conflict') === null", 15)
        if wait_for(d, DIALOG, 3):
            press(d, "Enter")
        wait_for(d, NO_DIALOG)
        check(not os.path.exists(os.path.join(dst, "f.txt")), "Cancel in the question copies nothing more")
        check(read(os.path.join(dst, "a.txt")) == b"new a\n", "and changes nothing")
        # The slow copy of the next start: a speed limit, kept in the settings.
        d.script("localStorage.setItem('tarnwickbole.speedLimit', '10485760');")
    finally:
        d.quit()


def phase_tray():
    src, dst = os.path.join(FW, "big"), os.path.join(FW, "bigdst")
    blobs = {f"{n}.bin": os.urandom(12 * MIB) for n in "abcd"}
    for n, data in blobs.items():
        write(os.path.join(src, n), data)
    os.makedirs(dst)
    d = wd.Driver(APP)
    try:
        check(booted(d), "the page boots again")
        check(panels_on(d, os.path.join(FW), dst), "the panels are on the folder and the target")
        check(wait_names(d, ["..", "big", "bigdst", "dst", "src"]), f"listed ({names(d)})")
        press(d, "ArrowDown", "F5")
        check(cursor(d) == "big", f"the cursor is on the big folder ({cursor(d)})")
        check(bool(wait_for(d, DIALOG)), "F5 asks")
        press(d, "Enter")
        check(bool(wait_for(d, "document.querySelector('.job-window') !== null", 15)), "the job window opens")
        painted(d)
        shot(d, SHOTS, "filework-job-window")
        press(d, "F2")
        check(bool(wait_for(d, "document.querySelector('.job-tray .job-window.bg') !== null", 10)), "F2 sends the job to the tray")
        check(bool(wait_for(d, "/%/.test((document.querySelector('.job-tray .job-pct') || {}).textContent || '')", 15)),
              "the tray shows the job's share done")
        painted(d)
        shot(d, SHOTS, "filework-job-tray")
        # The panels answer while the job runs.
        press(d, "ArrowDown")
        check(cursor(d) == "bigdst", f"the panel moves its cursor while the job runs ({cursor(d)})")
        # Once a file has arrived, Cancel in the tray.
        deadline = time.time() + 20
        while time.time() < deadline and not os.path.exists(os.path.join(dst, "big", "b.bin")):
            time.sleep(0.05)
        d.script("document.querySelector('.job-tray .job-window .btn.danger').click();")
        check(bool(wait_for(d, "document.querySelector('.job-tray .job-window') === null", 20)), "Cancel ends the job")
        time.sleep(0.5)
        arrived = sorted(os.listdir(os.path.join(dst, "big"))) if os.path.isdir(os.path.join(dst, "big")) else []
        check(len(arrived) < len(blobs), f"the cancel came part-way ({arrived})")
        for n in arrived:
            check(n in blobs and read(os.path.join(dst, "big", n)) == blobs[n], f"{n} at the target is whole under its name")
        check(all(read(os.path.join(src, n)) == data for n, data in blobs.items()), "the source is untouched")
    finally:
        d.quit()


for phase in (phase_file_exists, phase_tray):
    try:
        phase()
    except Exception as e:  # a phase that breaks is a failure; the next still runs
        check(False, f"{phase.__name__} raised {type(e).__name__}: {e}")

finish()
