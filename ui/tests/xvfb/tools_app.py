"""The page's tools in the real executable under Xvfb (WebKitWebDriver): the Checksums window
against sha256sum and b3sum, the Properties window, a commit from the git dialog checked
with git log, and batch images through the web view's own picture coders. Screenshots of
each window go to $QV_SHOTS."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, check, finish  # noqa: E402
from pagewd import press, shot, text, type_text, wait_for, wait_names, wd  # noqa: E402


def out(*args, cwd=None):
    return subprocess.run(list(args), cwd=cwd, check=True, capture_output=True, text=True).stdout


WORK = os.path.join(HOME, "toolwork")
REPO = os.path.join(WORK, "repo")
os.makedirs(os.path.join(REPO, "src"))
with open(os.path.join(WORK, "data.bin"), "wb") as f:
    f.write(bytes((i * 7) & 0xFF for i in range(100_000)))
for name in ("top.txt", "src/a.c"):
    with open(os.path.join(REPO, name), "w") as f:
        f.write("first\n")
GIT_ENV = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1"}


def git(*args):
    return subprocess.run(["git", "-C", REPO, *args], check=True, capture_output=True, text=True, env=GIT_ENV).stdout


git("init", "-q", "-b", "main")
git("config", "user.name", "Test")
git("config", "user.email", "test@example.invalid")
git("add", "-A")
git("commit", "-q", "-m", "first")
for name in ("top.txt", "src/a.c"):
    with open(os.path.join(REPO, name), "w") as f:
        f.write("changed\n")

DIALOG_TITLE = "(document.querySelector('.dialog .dlg-title-text') || {}).textContent"
BODY = "(document.querySelector('.dialog .dlg-body') || {}).textContent"


def booted(d):
    d.wait_for_bridge()
    return bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15))


def cd(d, folder, listing):
    type_text(d, "cd " + folder)
    press(d, "Enter")
    return wait_names(d, listing)


def phase_tools():
    d = wd.Driver(APP)
    try:
        check(booted(d), "the page boots for the tools")
        check(cd(d, WORK, ["..", "repo", "data.bin"]), "the work folder is listed")
        press(d, "End", "Control+Shift+K")
        check(bool(wait_for(d, DIALOG_TITLE + " === 'Checksums'", 15)), "Ctrl+Shift+K opens the Checksums window")
        body = text(d, ".dialog .dlg-body") or ""
        f = os.path.join(WORK, "data.bin")
        sha = out("sha256sum", f).split()[0]
        b3 = out("b3sum", f).split()[0]
        check(f"SHA-256 {sha}" in body and f"BLAKE3  {b3}" in body, f"the window's SHA-256 and BLAKE3 equal sha256sum and b3sum ({body!r})")
        shot(d, SHOTS, "tools-01-checksums")
        press(d, "Escape")
        wait_for(d, "document.querySelector('.dialog') === null")

        press(d, "Home", "ArrowDown", "Alt+Enter")
        check(bool(wait_for(d, DIALOG_TITLE + " === 'Properties'", 15)), "Alt+Enter opens the Properties window")
        body = text(d, ".dialog .dlg-body") or ""
        check("Name:  repo" in body and "Type:  Folder" in body and "Contains:  " in body, f"the properties of the folder ({body!r})")
        shot(d, SHOTS, "tools-02-properties")
        press(d, "Escape")
        wait_for(d, "document.querySelector('.dialog') === null")

        check(cd(d, os.path.join(REPO, "src"), ["..", "a.c"]), "the repository's sub-folder is listed")
        press(d, "Control+Shift+F5")
        check(bool(wait_for(d, DIALOG_TITLE + " === 'Commit 2 files'", 15)), "Ctrl+Shift+F5 opens the commit dialog")
        d.script("[...document.querySelectorAll('.dialog .git-row')].find(r => r.textContent.includes('top.txt')).querySelector('input').click();")
        type_text(d, "from the app")
        shot(d, SHOTS, "tools-03-commit")
        d.script("document.querySelector('.dialog .dlg-btns .btn.primary').click();")
        check(bool(wait_for(d, "[...document.querySelectorAll('.toast')].some(t => t.textContent === 'Committed 1 file to main.')", 20)),
              "the commit reports")
        log = git("log", "-1", "--name-only", "--format=%s").split()
        check(log == ["from", "the", "app", "src/a.c"], f"git log -1 lists exactly the ticked file ({log})")
    finally:
        d.quit()


def phase_images():
    """Batch images with WebKitGTK's own decoder and encoder: a JPEG with EXIF to 1600 px JPEG."""
    pics = os.path.join(HOME, "pics")
    os.makedirs(pics)
    src = os.path.join(pics, "photo.jpg")
    out("convert", "-size", "2400x1800", "gradient:orange-navy", src)
    out("exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:07:08 09:10:11", src)
    d = wd.Driver(APP)
    try:
        check(booted(d), "the page boots for batch images")
        check(cd(d, pics, ["..", "photo.jpg"]), "the pictures are listed")
        press(d, "End", "Control+Shift+P")
        wait_for(d, "document.querySelector('.picker-dlg .pick-in') !== null")
        type_text(d, "Batch images...")
        press(d, "Enter")
        check(bool(wait_for(d, DIALOG_TITLE + " === 'Batch images'", 15)), "the palette opens the Batch images form")
        d.script("const f = (n, v) => { const e = document.querySelector(`.dialog [name=\"${n}\"]`); e.value = v;"
                 " e.dispatchEvent(new Event('input', {bubbles: true})); };"
                 " f('maxSide', '1600'); f('format', 'jpeg');")
        shot(d, SHOTS, "tools-04-images")
        d.script("document.querySelector('.dialog .dlg-btns .btn.primary').click();")
        done = wait_for(d, "[...document.querySelectorAll('.toast, .dialog .dlg-title-text')].map(t => t.textContent)"
                           ".find(t => t === '1 picture written.' || t.startsWith('Convert:'))", 60)
        check(done == "1 picture written.", f"the batch reports ({done}; {text(d, '.dialog .dlg-body')})")
        made = os.path.join(pics, "photo-web.jpg")
        ident = out("identify", "-format", "%m %w %h", made).strip() if os.path.exists(made) else None
        check(ident == "JPEG 1600 1200", f"identify sees a 1600 x 1200 JPEG ({ident})")
        want = int(subprocess.run(["date", "-d", "2021-07-08 09:10:11", "+%s"], check=True, capture_output=True, text=True).stdout)
        check(os.path.exists(made) and int(os.stat(made).st_mtime) == want, "the new file carries the date taken")
    finally:
        d.quit()


for phase in (phase_tools, phase_images):
    try:
        phase()
    except Exception as e:  # a phase that breaks is a failure; the next still runs
        check(False, f"{phase.__name__} raised {type(e).__name__}: {e}")

finish()
