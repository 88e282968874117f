"""Find files in the real executable under Xvfb (WebKitWebDriver): Alt+F7, a search by name
and text checked against grep, the sorted results, and Feed to listbox putting the hits into
the panel. Screenshots of each state go to $QV_SHOTS."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, check, finish  # noqa: E402
from pagewd import press, shot, text, type_text, wait_for, wait_names, wd  # noqa: E402

WORK = os.path.join(HOME, "findwork")
for name, body in {
    "notes/alpha.txt": "the needle is here",
    "notes/beta.txt": "nothing",
    "deep/er/gamma.txt": "NEEDLE below",
    "deep/delta.md": "needle, but not a txt",
    "top.txt": "hay",
}.items():
    os.makedirs(os.path.dirname(os.path.join(WORK, name)), exist_ok=True)
    with open(os.path.join(WORK, name), "w") as f:
        f.write(body)

# grep is the oracle: the .txt files holding the word, ignoring case.
GREP = sorted(
    p[2:]
    for p in subprocess.run(["grep", "-ril", "--include=*.txt", "needle", "."], cwd=WORK, capture_output=True, text=True).stdout.split()
)
STATUS = "(document.querySelector('.find-dlg .find-status') || {}).textContent"
PATHS = "[...document.querySelectorAll('.find-dlg .find-row-hit .c-path')].map(e => e.textContent)"


def main():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        type_text(d, "cd " + WORK)
        press(d, "Enter")
        check(wait_names(d, ["..", "deep", "notes", "top.txt"]), "the work folder is listed")
        press(d, "Alt+F7")
        check(bool(wait_for(d, "document.querySelector('.find-dlg input[name=\"name\"]') !== null", 15)), "Alt+F7 opens Find files")
        d.script("const f = (n, v) => { const e = document.querySelector(`.find-dlg [name=\"${n}\"]`); e.value = v;"
                 " e.dispatchEvent(new Event('input', {bubbles: true})); };"
                 " f('name', '*.txt'); f('text', 'needle');")
        shot(d, SHOTS, "find-01-form")
        d.script("[...document.querySelectorAll('.find-dlg .find-btns .btn')].find(b => b.textContent === 'Start search').click();")
        status = wait_for(d, STATUS + ".includes('Feed to listbox') ? " + STATUS + " : null", 20)
        check(bool(status) and status.startswith(f"{len(GREP)} results"), f"the search ends with {len(GREP)} results ({status})")
        paths = sorted(d.script("return " + PATHS + ";"))
        check(paths == GREP, f"the hits are grep's ({paths} vs {GREP})")
        shot(d, SHOTS, "find-02-results")
        d.script("[...document.querySelectorAll('.find-dlg .find-btns .btn')].find(b => b.textContent === 'Feed to listbox').click();")
        fed = wait_names(d, ["..", *GREP])
        check(fed, f"Feed to listbox puts the hits in the panel ({text(d, '.panel.left .rows')})")
        check(bool(wait_for(d, "[...document.querySelectorAll('.toast')].some(t => t.textContent === '2 results put in the panel')", 10)),
              "the notice counts the results")
        shot(d, SHOTS, "find-03-fed")
    finally:
        d.quit()


main()
finish()
