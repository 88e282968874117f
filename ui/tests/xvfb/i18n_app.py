"""The page in two other languages in the real executable under Xvfb (WebKitWebDriver):
Arabic, written right to left, and Japanese. The language setting is stored and the page
reloaded, as the language picker does; the menus, the shortcut help and the guide then come
from the language's catalogue and guide, Arabic lays the panels out right to left, and the
guide's pictures of the language load. The catalogues on disk are the oracle.
Screenshots go to $QV_SHOTS (default: inside the test's temporary folder)."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, SHOTS, check, finish  # noqa: E402
from pagewd import painted, press, shot, wait_for, wd  # noqa: E402

UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MENUS = ["Files", "Mark", "Commands", "Show", "Config", "Help"]
BOOTED = "document.querySelector('.panel.left.active .row') !== null"


def catalogue(code):
    path = os.path.join(UI, "assets", "i18n", f"{code}.json")
    if not os.path.exists(path):
        raise RuntimeError(f"assets/i18n/{code}.json is missing: the {code} catalogue is needed for this check")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def switch(d, code):
    try:
        d.script(f"localStorage.setItem('tarnwickbole.lang', {json.dumps(json.dumps(code))}); location.reload();")
    except wd.WebDriverError:
        pass  # the reload may end the script call
    return wait_for(d, f"document.documentElement.lang === {json.dumps(code)} && {BOOTED}", 20)


def language(d, code, rtl):
    cat = catalogue(code)
    check(bool(switch(d, code)), f"{code}: the page reloads in the stored language")
    doc = d.script("return [document.documentElement.classList.contains('rtl-text'),"
                   " [...document.querySelectorAll('.panel')].map(p => getComputedStyle(p).direction),"
                   " document.querySelector('.panel.left').getBoundingClientRect().left > innerWidth / 2];")
    want_dir = "rtl" if rtl else "ltr"
    check(doc == [rtl, [want_dir, want_dir], rtl], f"{code}: the document and both panels read {want_dir} ({doc})")

    menus = d.script("return [...document.querySelectorAll('.topbar .menu-name, .menubar .menu-name, .menu-bar .menu-name')]"
                     ".map(e => e.textContent).slice(0, 6);")
    if not menus:
        press(d, "F9")
        wait_for(d, "document.querySelector('.menu-overlay .menu-drop') !== null")
        menus = d.script("return [...document.querySelectorAll('.menu-overlay .menu-name')].map(e => e.textContent);")
        press(d, "Escape")
    check(menus[:6] == [cat[m] for m in MENUS], f"{code}: the menus from the catalogue ({menus})")

    press(d, "F1")
    title = wait_for(d, "document.querySelector('.help-body') && document.querySelector('.help-body')"
                        ".closest('.dialog').querySelector('.dlg-title-text').textContent")
    check(title == cat["Quorvantile help"], f"{code}: F1 titled from the catalogue ({title})")
    direction = d.script("return getComputedStyle(document.querySelector('.help-body').closest('.dialog')).direction;")
    check(direction == want_dir, f"{code}: the help reads {want_dir} ({direction})")
    painted(d)
    shot(d, SHOTS, f"i18n-{code}-help")
    press(d, "Escape")
    check(bool(wait_for(d, "document.querySelector('.help-body') === null", 5)), f"{code}: Esc closes the help")

    press(d, "Shift+F1")
    check(bool(wait_for(d, "document.querySelector('.guide-dlg .guide-content img') !== null")), f"{code}: Shift+F1 opens the guide")
    guide = d.run_async(
        "const art = document.querySelector('.guide-dlg .guide-content');"
        " const imgs = [...art.querySelectorAll('img')];"
        " for (const i of imgs) { i.loading = 'eager'; try { await i.decode(); } catch (e) {} }"
        " return [art.lang, getComputedStyle(art).direction, imgs.length,"
        "   imgs.filter(i => i.naturalWidth > 0 && i.getAttribute('src').startsWith('./guide/img/' + art.lang + '/')).length];")
    check(guide == [code, want_dir, 15, 15], f"{code}: its own guide, {want_dir}, with its 15 pictures loaded ({guide})")
    painted(d)
    shot(d, SHOTS, f"i18n-{code}-guide")
    press(d, "Escape")
    wait_for(d, "document.querySelector('.guide-dlg') === null", 5)


def run():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, BOOTED, 15)), "the page boots")
        language(d, "ar", True)
        language(d, "ja", False)
        switch(d, "en")
    finally:
        d.quit()


try:
    run()
except Exception as e:
    check(False, f"the run raised {type(e).__name__}: {e}")

finish()
