"""The page in the real executable under Xvfb (WebKitWebDriver): it boots from the embedded
table, lists a generated folder through the real back end, answers the keyboard (cursor,
marks, sort, filter, folders, panels, tabs, palette, menu and dialog), shows a back-end error
text exactly as the back end gave it, and finds its layout again after a restart.
Screenshots of each state go to $QV_SHOTS (default: inside the test's temporary folder)."""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, BUILD, HOME, SHOTS, check, finish  # noqa: E402
from pagewd import cursor, names, painted, press, shot, text, type_text, wait_for, wait_names, wd  # noqa: E402

QVCALL = os.path.join(BUILD, "qvcall")


# The generated folder: files of known sizes, two sub-folders, a hidden file.
DATA = os.path.join(HOME, "data")
os.makedirs(os.path.join(DATA, "sub"))
os.makedirs(os.path.join(DATA, "gone"))
for name, size in [("a.txt", 300), ("b.log", 10), ("c10.bin", 5000), ("c9.bin", 20), (".hidden", 1)]:
    with open(os.path.join(DATA, name), "wb") as f:
        f.write(b"x" * size)
with open(os.path.join(DATA, "sub", "inner.txt"), "w") as f:
    f.write("inner")
LISTING = ["..", "gone", "sub", "a.txt", "b.log", "c9.bin", "c10.bin"]


def booted(d):
    d.wait_for_bridge()
    return bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15))


def phase_first_run():
    d = wd.Driver(APP)
    try:
        check(booted(d), "the page boots in the real executable with the left panel active")
        check(d.script("return document.querySelectorAll('.panel').length;") == 2, "two panels")
        check(d.script("return document.querySelectorAll('.fkeys .fkey').length;") == 12, "twelve function keys")
        path = text(d, ".panel.left .panel-path")
        check(path == "C:" + HOME, f"the start folder is the home folder ({path})")
        check(wait_names(d, ["..", "data"]), f"the home folder is listed by the back end ({names(d)})")
        shot(d, SHOTS, "01-boot")

        press(d, "ArrowDown", "Enter")
        check(wait_names(d, LISTING), f"the generated folder is listed, folders first, natural order ({names(d)})")
        check(text(d, ".panel.left .panel-path") == "C:" + DATA, "the path shows the folder")

        # Cursor and marks.
        press(d, "ArrowDown", "ArrowDown", "ArrowDown", "Insert", "Insert")
        check(cursor(d) == "c9.bin", f"Insert marks and moves the cursor down ({cursor(d)})")
        marked = d.script("return [...document.querySelectorAll('.panel.left .row.sel')]"
                          ".map(e => e.dataset.name);")
        check(marked == ["a.txt", "b.log"], f"two files marked ({marked})")
        status = text(d, ".panel.left .panel-status")
        check(status == "310 B marked in 2 files, 0 folders", f"the status counts the marks ({status})")
        shot(d, SHOTS, "02-marked")

        # Sort by size and back by name; the cursor keeps its entry.
        press(d, "Control+F6")
        check(wait_names(d, ["..", "gone", "sub", "c10.bin", "a.txt", "c9.bin", "b.log"]),
              f"Ctrl+F6 sorts by size, largest first ({names(d)})")
        check(cursor(d) == "c9.bin", "the cursor stayed on its entry")
        shot(d, SHOTS, "03-by-size")
        press(d, "Control+F3")
        check(wait_names(d, LISTING), "Ctrl+F3 sorts by name again")

        # Filter.
        press(d, "Control+Shift+S")
        check(bool(wait_for(d, "document.querySelector('.cmdline.quick') !== null")), "the line shows the filter mode")
        type_text(d, ".bin")
        check(wait_names(d, ["..", "c9.bin", "c10.bin"]), f"the filter keeps the .bin files ({names(d)})")
        press(d, "Control+Shift+S")
        shot(d, SHOTS, "04-filtered")
        press(d, "Escape")
        check(wait_names(d, LISTING), "Esc clears the filter")

        # A sub-folder and back.
        press(d, "Home", "ArrowDown", "ArrowDown", "Enter")
        check(wait_names(d, ["..", "inner.txt"]), f"Enter opens the sub-folder ({names(d)})")
        shot(d, SHOTS, "05-subfolder")
        press(d, "Backspace")
        check(wait_names(d, LISTING), "Backspace goes back")
        check(cursor(d) == "sub", f"with the cursor on the folder left ({cursor(d)})")

        # Panels and tabs.
        press(d, "Tab")
        check(bool(wait_for(d, "document.querySelector('.panel.right.active') !== null")), "Tab makes the right panel active")
        press(d, "Control+ArrowUp")
        check(bool(wait_for(d, "document.querySelectorAll('.panel.right .tabs .tab').length === 2")),
              "Ctrl+Up opens a second tab")
        shot(d, SHOTS, "06-two-tabs")
        press(d, "Control+ArrowDown")
        check(bool(wait_for(d, "document.querySelectorAll('.panel.right .tabs .tab').length === 0")),
              "Ctrl+Down closes it")
        press(d, "Tab")
        check(bool(wait_for(d, "document.querySelector('.panel.left.active') !== null")), "Tab goes back to the left")

        # A command from the palette.
        press(d, "Control+k")
        check(bool(wait_for(d, "document.querySelector('.picker-dlg') !== null")), "Ctrl+K opens the palette")
        type_text(d, "hidden")
        shot(d, SHOTS, "07-palette")
        press(d, "Enter")
        # (The welcome toast may still be up: wait for this command's own text.)
        check(bool(wait_for(d, "document.querySelector('.toast.show') !== null &&"
                               " document.querySelector('.toast').textContent === 'Hidden files shown.'")),
              f"the palette ran the command and said so ({text(d, '.toast')})")
        check(wait_names(d, LISTING[:3] + [".hidden"] + LISTING[3:]), f"the hidden file is listed ({names(d)})")

        # A back-end error text: the folder disappears before it is opened.
        shutil.rmtree(os.path.join(DATA, "gone"))
        press(d, "Home", "ArrowDown")
        check(cursor(d) == "gone", "the cursor is on the vanished folder")
        press(d, "Enter")
        got = wait_for(d, "document.querySelector('.toast.show.error') && document.querySelector('.toast').textContent")
        r = subprocess.run([QVCALL, "fs_list", json.dumps({"drive": "C", "path": [p for p in
                            os.path.join(DATA, "gone").split("/") if p]})], capture_output=True, timeout=30)
        want = r.stderr.decode().strip()
        check(r.returncode != 0 and got == want, f"the back end's error text is shown as it came ({got!r} / {want!r})")
        shot(d, SHOTS, "08-error")

        # A dialog opens from the menu, answers the keyboard and closes by it.
        press(d, "F9")
        check(bool(wait_for(d, "document.querySelector('.menu-overlay .menu-drop') !== null")), "F9 opens the menu")
        press(d, "ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight", "End")
        check(text(d, ".menu-item.on .mi-title") == "Reset all settings", "End reaches the last item of Config")
        press(d, "Enter")
        check(bool(wait_for(d, "document.querySelector('.overlay .dialog[role=dialog]') !== null")), "a dialog opens")
        focus = d.script("return document.activeElement && document.activeElement.textContent;")
        check(focus == "Reset", f"the primary button has the focus ({focus})")
        press(d, "Tab")
        check(d.script("return document.activeElement.textContent;") == "Cancel", "Tab moves to Cancel")
        shot(d, SHOTS, "09-dialog")
        press(d, "Escape")
        check(bool(wait_for(d, "document.querySelector('.overlay') === null")), "Escape closes the dialog")
        check(d.script("return localStorage.getItem('tarnwickbole.showHidden');") == "true",
              "and kept the settings")
        check(d.script("return document.activeElement && document.activeElement.id;") == "app",
              "the focus is back on the page")
        d.close_window()
    finally:
        d.quit()


def phase_restart():
    d = wd.Driver(APP)
    try:
        check(booted(d), "the page boots again")
        path = text(d, ".panel.left .panel-path")
        check(path == "C:" + DATA, f"the left panel comes back in the folder it showed ({path})")
        check(wait_names(d, ["..", "sub", ".hidden", "a.txt", "b.log", "c9.bin", "c10.bin"]),
              f"listed with the hidden files still shown ({names(d)})")
        shot(d, SHOTS, "10-restored")

        # A folder-view rule sorts the folder it matches when the panel arrives there.
        d.script("localStorage.setItem('tarnwickbole.folderViews',"
                 " JSON.stringify([{pattern: ' DATA ', sort: 'size', asc: false}, {pattern: '', sort: 'name'}]));")
        press(d, "Backspace")
        check(wait_names(d, ["..", ".local", "data"]) and cursor(d) == "data", f"back in the home folder ({names(d)})")
        press(d, "Enter")
        check(wait_names(d, ["..", "sub", "c10.bin", "a.txt", "c9.bin", "b.log", ".hidden"]),
              f"the rule for 'data' sorts it by size, largest first ({names(d)})")
        shot(d, SHOTS, "11-folder-rule")

        # The list view: the header marks the sort, rows are 27 px, F2 renames in place.
        head = d.script("return [...document.querySelectorAll('.panel.left .row.head > span')]"
                        ".map(s => s.textContent + (s.classList.contains('sorted') ? '*' : ''));")
        check(head == ["Name", "Ext.", "Size ▼*", "Modified"], f"the header marks the size sort ({head})")
        height = d.script("return document.querySelector('.panel.left .rows .row').getBoundingClientRect().height;")
        check(round(height) == 27, f"rows are 27 px high ({height})")
        press(d, "End", "ArrowUp", "F2")
        check(bool(wait_for(d, "document.activeElement && document.activeElement.classList.contains('nm-edit')"
                               " && document.activeElement.value")) and
              d.script("return document.activeElement.value;") == "b.log", "F2 opens the name field on b.log")
        type_text(d, "renamed")
        press(d, "Enter")
        check(wait_names(d, ["..", "sub", "c10.bin", "a.txt", "c9.bin", "renamed.log", ".hidden"]),
              f"the new name is listed ({names(d)})")
        check(os.path.exists(os.path.join(DATA, "renamed.log")) and not os.path.exists(os.path.join(DATA, "b.log")),
              "and renamed on disk")
        check(cursor(d) == "renamed.log", f"the cursor is on the new name ({cursor(d)})")
        shot(d, SHOTS, "12-renamed")
    finally:
        d.quit()


def phase_views():
    """The gallery and the columns view in the real executable, and the stored choice."""
    d = wd.Driver(APP)
    try:
        check(booted(d), "the page boots for the views")
        check(bool(wait_for(d, "document.querySelector('.panel.left .panel-path').textContent === %s" % json.dumps("C:" + DATA))),
              "in the data folder")
        press(d, "Control+Shift+F1")
        tiles = wait_for(d, "document.querySelectorAll('.panel.left .th-cell').length")
        check(tiles == 7, f"Ctrl+Shift+F1 shows one tile per entry ({tiles})")
        cur = "Number((document.querySelector('.panel.left .th-cell.cur') || {dataset: {i: -1}}).dataset.i)"
        press(d, "Home", "ArrowRight", "ArrowRight")
        check(d.script("return " + cur + ";") == 2, "Right walks the tiles")
        box = d.script("const r = document.querySelector('.panel.left .th-cell.cur').getBoundingClientRect();"
                       " return [Math.round(r.width), Math.round(r.height)];")
        check(box == [96, 116], f"a tile is 96 pixels wide with its name line below ({box})")
        painted(d)
        shot(d, SHOTS, "14-gallery")
        check(d.script("return localStorage.getItem('tarnwickbole.viewMode.left');") == '"thumbs"', "the gallery is stored")
        press(d, "Control+Shift+m")
        heads = wait_for(d, "document.querySelector('.panel.left .col.last') &&"
                            " [...document.querySelectorAll('.panel.left .col-head')].map(e => e.textContent)")
        levels = [p for p in DATA.split("/") if p]
        check(heads == ["C:"] + levels, f"Ctrl+Shift+M shows one column per level ({heads})")
        check(bool(wait_for(d, "document.querySelectorAll('.panel.left .col:not(.last) .col-row.on').length === %d"
                               % len(levels))), "each earlier level marks the folder shown next")
        painted(d)
        whole = d.script("const v = document.querySelector('.panel.left .panel-body').getBoundingClientRect();"
                         " const c = document.querySelector('.panel.left .col.last').getBoundingClientRect();"
                         " return c.left >= v.left - 1 && c.right <= v.right + 1;")
        check(whole, "the last column is in view")
        shot(d, SHOTS, "15-columns")
        press(d, "Control+Shift+m")
        check(bool(wait_for(d, "document.querySelector('.panel.left .rows .row[data-i]') !== null"
                               " && !document.querySelector('.panel.left .col-strip')")), "and again the list")
    finally:
        d.quit()


def phase_files():
    """F5 with its report, Ctrl+Z, F8 to the trash and a typed cd, checked on disk."""
    fw = os.path.join(HOME, "fw")
    src, dst = os.path.join(fw, "src"), os.path.join(fw, "dst")
    os.makedirs(src)
    os.makedirs(dst)
    with open(os.path.join(src, "big.bin"), "wb") as f:
        f.write(os.urandom(3 * 1024 * 1024))
    d = wd.Driver(APP)
    dialog = "document.querySelector('.dialog') !== null"
    no_dialog = "document.querySelector('.dialog') === null"
    try:
        check(booted(d), "the page boots for the file work")
        type_text(d, "cd " + src)
        painted(d)
        shot(d, SHOTS, "16-cmdline")
        press(d, "Enter")
        check(wait_names(d, ["..", "big.bin"]), f"a typed cd moves the panel ({names(d)})")
        press(d, "Tab")
        type_text(d, "cd " + dst)
        press(d, "Enter")
        check(bool(wait_for(d, "document.querySelector('.panel.right .panel-path').textContent === %s" % json.dumps("C:" + dst))),
              "and the other panel")
        press(d, "Tab", "End", "F5")
        check(bool(wait_for(d, dialog)), "F5 asks for the name")
        shot(d, SHOTS, "17-copy-form")
        press(d, "Enter")
        check(bool(wait_for(d, "document.querySelector('.dialog .msg') !== null", 30)), "the copy ends with its report")
        shot(d, SHOTS, "18-copy-report")
        press(d, "Enter")
        copied = os.path.join(dst, "big.bin")
        check(subprocess.run(["cmp", "-s", os.path.join(src, "big.bin"), copied]).returncode == 0, "the copy is byte for byte")
        wait_for(d, no_dialog)
        press(d, "Control+z")
        check(bool(wait_for(d, "(document.querySelector('.toast') || {}).textContent === 'Undone: Copy of 1 item to C::/'"
                               " + %s" % json.dumps(dst.lstrip("/")), 15)), "Ctrl+Z undoes the copy")
        check(not os.path.exists(copied), "the copy is gone from the target")
        press(d, "F8")
        check(bool(wait_for(d, dialog)), "F8 asks")
        shot(d, SHOTS, "19-delete-question")
        press(d, "Enter")
        check(bool(wait_for(d, "document.querySelector('.dialog .msg') !== null", 30)), "the delete reports")
        press(d, "Enter")
        check(not os.path.exists(os.path.join(src, "big.bin")), "the file left its folder for the trash")
    finally:
        d.quit()


for phase in (phase_first_run, phase_restart, phase_views, phase_files):
    try:
        phase()
    except Exception as e:  # a phase that breaks is a failure; the next still runs
        check(False, f"{phase.__name__} raised {type(e).__name__}: {e}")

finish()
