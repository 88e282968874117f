"""The user guide and the information box in the real executable under Xvfb
(WebKitWebDriver): Shift+F1 opens the English guide, the keyboard scrolls it, the contents
follow, Esc closes it; the About box shows the version the back end reports.
Screenshots go to $QV_SHOTS (default: inside the test's temporary folder)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, SHOTS, check, finish  # noqa: E402
from pagewd import painted, press, shot, text, wait_for, wd  # noqa: E402


PAGE_DOWN = "\ue00f"  # the W3C key code of PageDown
GUIDE = "document.querySelector('.guide-dlg .guide-content')"
CURRENT = "[...document.querySelectorAll('.guide-toc a')].findIndex(a => a.classList.contains('on'))"


def run():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        press(d, "Shift+F1")
        check(bool(wait_for(d, GUIDE + " && " + GUIDE + ".querySelector('h1') !== null")), "Shift+F1 opens the guide")
        state = d.script("const a = " + GUIDE + "; return [a.lang, a.dir, document.activeElement === a,"
                         " document.querySelectorAll('.guide-toc a').length, " + CURRENT + "];")
        check(state == ["en", "ltr", True, 16, 0], f"the English guide, focused, its contents at the start ({state})")
        painted(d)
        shot(d, SHOTS, "guide-01-open")

        # The keyboard scrolls the focused article; the contents follow.
        press(d, "End")
        # At the end the current chapter is the last one whose heading reached the top; the
        # short chapters after it never get there.
        bottom = wait_for(d, GUIDE + ".scrollTop > 0 && " + GUIDE + ".scrollTop + " + GUIDE + ".clientHeight >= "
                          + GUIDE + ".scrollHeight - 1 && " + CURRENT + " >= 12", 10)
        check(bool(bottom), f"End scrolls to the end and a late chapter is current ({d.script('return ' + CURRENT + ';')})")
        painted(d)
        shot(d, SHOTS, "guide-02-end")
        press(d, "Home")
        check(bool(wait_for(d, GUIDE + ".scrollTop === 0 && " + CURRENT + " === 0", 10)), "Home goes back to the start")
        press(d, PAGE_DOWN, PAGE_DOWN)
        check(bool(wait_for(d, GUIDE + ".scrollTop > 0", 10)), "PageDown scrolls the article")
        press(d, "Enter")
        check(bool(wait_for(d, GUIDE + " !== null", 2)), "Enter keeps the guide open")
        press(d, "Escape")
        check(bool(wait_for(d, "document.querySelector('.guide-dlg') === null", 5)), "Esc closes the guide")

        # The About box, with the version the back end reports.
        d.script("document.querySelector('.topbar .info-btn').click();")
        check(bool(wait_for(d, "document.querySelector('.about-dlg .about-version') !== null")), "the info button opens About")
        version = text(d, ".about-dlg .about-version")
        check(version == "Version 2.9.51", f"the version of the back end ({version})")
        check(text(d, ".about-dlg .dlg-title-text") == "About Quorvantile", "titled About Quorvantile")
        painted(d)
        shot(d, SHOTS, "guide-03-about")
        press(d, "Escape")
        check(bool(wait_for(d, "document.querySelector('.about-dlg') === null", 5)), "Esc closes About")
    finally:
        d.quit()


try:
    run()
except Exception as e:
    check(False, f"the run raised {type(e).__name__}: {e}")

finish()
