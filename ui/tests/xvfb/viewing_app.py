"""Viewing in the real executable under Xvfb (WebKitWebDriver): a picture and a WebM video
through the shell's file scheme, a PDF frame, the video's poster made by the web view's own
player (GStreamer) and written to .thumb, the built-in editor, and F4 with the external editor
set to a fake program that records its arguments. Screenshots go to $QV_SHOTS."""
import json
import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, check, finish  # noqa: E402
from pagewd import press, shot, text, type_text, wait_for, wait_names, wd  # noqa: E402


MAKERS = {"/usr/bin/convert": "imagemagick", "/usr/bin/ffmpeg": "ffmpeg", "/usr/bin/gs": "ghostscript"}
gone = [pkg for prog, pkg in MAKERS.items() if not os.path.exists(prog)]
if gone:
    print("fixture tools missing: apt-get install " + " ".join(gone), flush=True)
    sys.exit(1 if os.environ.get("CI") == "true" else 0)

VW = os.path.join(HOME, "vw")
os.makedirs(VW)
subprocess.run(["/usr/bin/convert", "-size", "80x60", "xc:orange", os.path.join(VW, "pic.png")], check=True)
subprocess.run(["/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10",
                "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", os.path.join(VW, "clip.webm")], check=True)
subprocess.run(["/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                "-sOutputFile=" + os.path.join(VW, "doc.pdf"), "-c",
                "/Helvetica findfont 48 scalefont setfont 72 600 moveto (PDF page) show showpage"], check=True)
with open(os.path.join(VW, "notes.txt"), "wb") as f:
    f.write(b"line one\r\nline two\r\n")
ARGV = os.path.join(HOME, "argv.txt")
FAKE = os.path.join(HOME, "fake-editor")
with open(FAKE, "w") as f:
    f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > "' + ARGV + '"\n')
os.chmod(FAKE, os.stat(FAKE).st_mode | stat.S_IXUSR)
LISTING = ["..", "clip.webm", "doc.pdf", "notes.txt", "pic.png"]


def to(d, i):
    press(d, "Home", *["ArrowDown"] * i)


def main():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        type_text(d, "cd vw")
        press(d, "Enter")
        check(wait_names(d, LISTING), "the folder is listed")

        # A picture from the file scheme.
        to(d, 4)
        press(d, "Alt+F3")
        check(bool(wait_for(d, "(document.querySelector('.overlay.viewer img.v-img') || {}).naturalWidth === 80", 10)),
              "the viewer shows the picture through the file scheme")
        src = d.script("return document.querySelector('.overlay.viewer img').src;")
        check(src.startswith("asset://localhost/"), f"by its file address ({src})")
        shot(d, SHOTS, "v01-picture")
        press(d, "Escape")

        # A WebM video played by the web view.
        to(d, 1)
        press(d, "Alt+F3")
        ok = wait_for(d, "(document.querySelector('.overlay.viewer video') || {}).readyState >= 1", 15)
        dur = d.script("const v = document.querySelector('.overlay.viewer video'); return v ? String(v.duration) : null;")
        state = d.script("const v = document.querySelector('.overlay.viewer video'); return v ? [v.readyState, v.networkState, v.error && v.error.message] : null;")
        check(bool(ok) and dur is not None and 1.5 < float(dur) < 2.5, f"the video loads its metadata ({dur} s, {state})")
        # This engine's player asks no custom scheme, so the viewer read the file into an object address.
        vsrc = d.script("return document.querySelector('.overlay.viewer video').currentSrc;")
        print(f"note: the video plays from {vsrc.split(':')[0]}:", flush=True)
        # Seeking asks for a range of the file.
        d.script("const v = document.querySelector('.overlay.viewer video'); v.currentTime = 1.5;")
        check(bool(wait_for(d, "document.querySelector('.overlay.viewer video').seeking === false"
                               " && document.querySelector('.overlay.viewer video').currentTime > 1.4", 10)),
              "the video seeks")
        shot(d, SHOTS, "v02-video")
        press(d, "Escape")

        # A PDF in a sandboxed frame.
        to(d, 2)
        press(d, "Alt+F3")
        check(bool(wait_for(d, "document.querySelector('.overlay.viewer iframe.v-pdf') !== null", 10)), "the PDF frame")
        check(d.script("return document.querySelector('.overlay.viewer iframe.v-pdf').getAttribute('sandbox');") == "allow-scripts",
              "the frame is sandboxed without same-origin rights")
        hint = text(d, ".overlay.viewer .v-hint")
        check("cannot show PDF files" in hint and "bytes" in hint, f"with the size and the way out ({hint})")
        d.script("return new Promise(r => setTimeout(r, 1500));")
        shot(d, SHOTS, "v03-pdf")
        press(d, "Escape")

        # The built-in editor keeps CR LF.
        to(d, 3)
        press(d, "F3")
        check(bool(wait_for(d, "document.querySelector('.overlay.editor textarea') !== null", 10)), "F3 opens the editor")
        press(d, "Control+End")
        type_text(d, "line three")
        press(d, "Control+s")
        check(bool(wait_for(d, "(document.querySelector('.overlay.editor .v-info') || {}).textContent === 'saved'", 10)),
              "Ctrl+S saves")
        shot(d, SHOTS, "v04-editor")
        press(d, "Escape")
        with open(os.path.join(VW, "notes.txt"), "rb") as f:
            body = f.read()
        check(body == b"line one\r\nline two\r\nline three", f"saved with CR LF ({body!r})")

        # F4 starts the external editor with the file as its one argument.
        d.script("localStorage.setItem('tarnwickbole.externalEditor', arguments[0]);", json.dumps(FAKE))
        to(d, 3)
        press(d, "F4")
        check(bool(wait_for(d, "(document.querySelector('.toast') || {}).textContent === 'Opening \"notes.txt\" in fake-editor.'", 10)),
              f"F4 says which program opens the file ({text(d, '.toast')})")
        for _ in range(50):
            if os.path.exists(ARGV) and os.path.getsize(ARGV) > 0:
                break
            d.script("return new Promise(r => setTimeout(r, 100));")
        argv = open(ARGV).read().splitlines() if os.path.exists(ARGV) else []
        check(argv == [os.path.join(VW, "notes.txt")], f"the program got the absolute path ({argv})")

        # The gallery: the video's poster comes from the web view's player and goes to .thumb.
        press(d, "Control+Shift+F1")
        check(bool(wait_for(d, "document.querySelector('.panel.left .th-cell[data-name=\"clip.webm\"] img.th-frame') !== null", 30)),
              "the video tile shows a poster")
        thumbs = []
        for _ in range(50):
            thumbs = sorted(n for n in os.listdir(os.path.join(VW, ".thumb")) if ".tb-part-" not in n) \
                if os.path.isdir(os.path.join(VW, ".thumb")) else []
            if len(thumbs) >= 2:
                break
            d.script("return new Promise(r => setTimeout(r, 100));")
        check(any(n.startswith("clip.webm.") for n in thumbs) and any(n.startswith("pic.png.") for n in thumbs),
              f"posters in .thumb ({thumbs})")
        shot(d, SHOTS, "v05-gallery")
        press(d, "Control+Shift+F1")
    finally:
        d.quit()


try:
    main()
except Exception as e:
    check(False, f"raised {type(e).__name__}: {e}")
shutil.rmtree(VW, ignore_errors=True)
finish()
