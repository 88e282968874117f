"""Skins in the real executable under Xvfb (WebKitWebDriver): the default skin and its bright
twin by Ctrl+Shift+B, Black Skin, Matrix with its web font, and a scene skin, each painted
by the web view and kept as a screenshot in $QV_SHOTS (default: inside the test's
temporary folder) for a person to look at."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, SHOTS, check, finish  # noqa: E402
from pagewd import press, shot, wait_for, wd  # noqa: E402


def booted(d):
    return bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15))


def painted_as(d, skin):
    return d.script(
        "const r = document.documentElement, b = getComputedStyle(document.body);"
        "return {skin: r.dataset.skin, bg: b.backgroundColor, fg: b.color,"
        " label: document.querySelector('.skin-label').textContent,"
        " title: document.querySelector('.theme-btn').title};")


def choose(d, skin):
    d.script("localStorage.setItem('tarnwickbole.skin', JSON.stringify(arguments[0])); location.reload();", skin)
    wait_for(d, "document.documentElement.dataset.skin === arguments[0] && document.querySelector('.panel.left.active .row') !== null",
             15, skin)


def main():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(booted(d), "the page boots")
        p = painted_as(d, "brelvax")
        check(p["skin"] == "brelvax" and p["bg"] == "rgb(4, 9, 28)" and p["fg"] == "rgb(234, 244, 255)",
              f"the default skin is painted ({p})")
        check(p["label"] == "Brelvax Blue (default)", f"the skin label ({p['label']})")
        shot(d, SHOTS, "skin-brelvax")
        press(d, "Control+Shift+B")
        check(bool(wait_for(d, "document.documentElement.dataset.skin === 'brelvax-light'", 5)), "Ctrl+Shift+B goes bright")
        p = painted_as(d, "brelvax-light")
        check(p["bg"] == "rgb(238, 245, 255)" and p["title"] == "Dark blue (default) (Ctrl+Shift+B)", f"bright painted ({p})")
        shot(d, SHOTS, "skin-brelvax-light")
        press(d, "Control+Shift+B")
        check(bool(wait_for(d, "document.documentElement.dataset.skin === 'brelvax'", 5)), "and back")

        choose(d, "tcblack")
        dirs = d.script("const n = document.querySelector('.panel.left .row.dir .nm');"
                        "return n ? getComputedStyle(n, '::before').content : null;")
        check(dirs == '"["', f"Black Skin writes folder names in brackets ({dirs})")
        shot(d, SHOTS, "skin-tcblack")

        choose(d, "matrix")
        font = d.script("return document.fonts.load(\"16px 'Share Tech Mono'\", 'Q')"
                        ".then(f => f.length > 0 && document.fonts.check(\"16px 'Share Tech Mono'\", 'Q'));")
        check(font is True, f"Matrix's web font loads from the embedded table ({font})")
        shot(d, SHOTS, "skin-matrix")

        choose(d, "moon")
        bg = d.script("return getComputedStyle(document.body).backgroundImage.slice(0, 30);")
        check(bg.startswith('url("data:image/svg+xml,'), f"the moon scene is the first background layer ({bg})")
        shot(d, SHOTS, "skin-moon")
    finally:
        d.quit()


try:
    main()
except Exception as e:
    check(False, f"raised {type(e).__name__}: {e}")
finish()
