"""The duplicate finder in the real executable under Xvfb (WebKitWebDriver): pictures made by
ImageMagick, one resized and re-saved as JPEG, decoded at 9 x 8 by the web view's own
picture decoder, land in one group and an unrelated picture stays out; then content copies
are found. Screenshots go to $QV_SHOTS."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, check, finish  # noqa: E402
from pagewd import press, shot, text, type_text, wait_for, wait_names, wd  # noqa: E402

WORK = os.path.join(HOME, "dupework")
os.makedirs(os.path.join(WORK, "sub"))


def convert(*args):
    subprocess.run(["convert", *args], check=True, capture_output=True, timeout=120)


convert("-seed", "7", "-size", "320x240", "plasma:fractal", "-blur", "0x3", os.path.join(WORK, "photo.png"))
convert(os.path.join(WORK, "photo.png"), "-resize", "45%", "-quality", "55", os.path.join(WORK, "sub", "photo-small.jpg"))
convert("-seed", "99", "-size", "320x240", "plasma:fractal", "-blur", "0x3", os.path.join(WORK, "other.png"))
with open(os.path.join(WORK, "sub", "copy.bin"), "wb") as f:
    f.write(bytes((i * 13) & 0xFF for i in range(5000)))
with open(os.path.join(WORK, "copy.bin"), "wb") as f:
    f.write(bytes((i * 13) & 0xFF for i in range(5000)))

ROWS = "return [...document.querySelectorAll('.dp-row')].map((r) => r.textContent);"
STATUS = "((document.querySelector('.dp-status') || {}).textContent || '')"


def search(d, mode):
    d.script("const s = document.querySelector('.dp-dlg select[name=by]'); s.value = arguments[0];"
             "s.dispatchEvent(new Event('change', {bubbles: true}));"
             "document.querySelector('.dp-form .btn.primary').click();", mode)
    # The click disables Find until the search has ended.
    return wait_for(d, "!document.querySelector('.dp-form .btn.primary').disabled && (" + STATUS + ".includes('of duplicates') || "
                    + STATUS + ".includes('No duplicates'))", 30)


def main():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        type_text(d, "cd " + WORK)
        press(d, "Enter")
        check(wait_names(d, ["..", "sub", "copy.bin", "other.png", "photo.png"]), "the work folder is listed")
        press(d, "Control+Shift+F7")
        check(bool(wait_for(d, "document.querySelector('.dp-dlg') !== null", 10)), "Ctrl+Shift+F7 opens the finder")
        search(d, "similar")
        rows = d.script(ROWS)
        shot(d, SHOTS, "dupes-similar-webkit")
        check(len(rows) == 3 and rows[0].startswith("2 copies of") and rows[1].startswith("photo.png")
              and rows[2].startswith("sub/photo-small.jpg"), f"the re-saved picture is similar, the other is not ({rows})")
        search(d, "content")
        rows = d.script(ROWS)
        check(len(rows) == 3 and rows[1].startswith("copy.bin") and rows[2].startswith("sub/copy.bin"), f"the content copies ({rows})")
        check(text(d, ".dp-status").startswith("1 group of duplicates"), f"the status ({text(d, '.dp-status')})")
        shot(d, SHOTS, "dupes-content-webkit")
    finally:
        d.quit()


try:
    main()
except Exception as e:
    check(False, f"raised {type(e).__name__}: {e}")
finish()
