"""Three pieces of page work in the real executable under Xvfb (WebKitWebDriver), where the
page reaches the back end through the web view's own scheme, each timed inside the page from
the key (or click) to the drawn result and beside its peer on the same data in the same run:
- branch: Ctrl+B on a tree of FILES empty files (100 a folder, two levels deep, as
  ui/dev/branch_bench.mjs makes it) to the drawn branch view, against `find TREE -type f | wc -l`;
- dates, content: the Synchronize dialog's Compare on two trees of 50 folders x 1,000 small files
  (the right a `cp -a` of the left, as ui/dev/compare_bench.mjs makes them) by size and date
  against `diff -rq`, and by content on a copy of the first QV_BENCH_CONTENT_FOLDERS folders;
- lines: Ctrl+Shift+D on two 100,000-line files with 1 % of the lines changed (as
  ui/dev/compare_bench.mjs makes them) to the drawn diff window, against `diff --minimal`;
- pack: Alt+F5 to ZIP of a 200 MB tree (40 files of 5 MB in 8 folders, half text, half
  incompressible, as ui/dev/archive_page_bench.mjs makes it), Enter in the pack form to the job's
  report, against `zip -r -6 -q`; `unzip -tq` must accept every archive the page writes.
Every run starts the program afresh (a user's single Ctrl+B); the peer and the program take
turns, the order swapped every run. With QV_BENCH_BEFORE=PATH (a copy of the executable built
before a change, its name starting with "quorvantile") both programs are measured in turns.
Usage (from the worktree):
  timeout 900 flock /work/wt/bench.lock taskset -c 5-7 env QV_BUILD_DIR=build QV_TEST_TIMEOUT=880 \
    shell/tests/run_under_xvfb.sh /usr/bin/python3 ui/dev/pagework_real_bench.py branch[,dates,content,lines,pack] [RUNS]
"""
import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "xvfb"))
from pagewd import press, type_text, wait_for, wd  # noqa: E402

BUILD = os.path.abspath(os.environ["QV_BUILD_DIR"])
SIDES = [("after", os.path.join(BUILD, "quorvantile"))]
if os.environ.get("QV_BENCH_BEFORE"):
    SIDES.insert(0, ("before", os.path.abspath(os.environ["QV_BENCH_BEFORE"])))
HOME = os.environ["HOME"]
CASES = (sys.argv[1] if len(sys.argv) > 1 else "branch").split(",")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
FILES = int(os.environ.get("QV_BENCH_FILES", "200000"))
FOLDERS = int(os.environ.get("QV_BENCH_FOLDERS", "50"))
CONTENT_FOLDERS = int(os.environ.get("QV_BENCH_CONTENT_FOLDERS", "5"))
MB = int(os.environ.get("QV_BENCH_MB", "200"))


def median(a):
    return sorted(a)[len(a) // 2]


def timed(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return (time.perf_counter() - t0) * 1000


def start(app):
    d = wd.Driver(app)
    d.wait_for_bridge()
    if not wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 30):
        raise RuntimeError("the page did not list its panels")
    return d


def cd(d, side, path):
    type_text(d, "cd " + path)
    press(d, "Enter")
    if not wait_for(d, "document.querySelector('.panel.%s .panel-path').textContent === %s" % (side, json.dumps("C:" + path)), 60):
        raise RuntimeError(f"the {side} panel did not reach {path}")


def both_panels(d, left, right):
    """The left panel in `left`, the right one in `right`, and the left one active again."""
    cd(d, "left", left)
    press(d, "Tab")
    cd(d, "right", right)
    press(d, "Tab")


def cursor_on(d, name):
    for _ in range(300):
        if d.script("return (document.querySelector('.panel.left.active .row.cur') || {dataset: {}}).dataset.name === arguments[0];", name):
            return
        press(d, "ArrowDown")
    raise RuntimeError(f"no row {name}")


# A listener in the capture phase sees the key before the application; the result counts as
# drawn at the frame after the one where it is first in the document.
ARM = """
    const [key, ctrl, done] = arguments;
    window.__took = null;
    // Not a listener for one event: the modifier's own keydown comes first.
    const on = e => {
      if (e.key.toLowerCase() !== key || e.ctrlKey !== ctrl) return;
      window.removeEventListener('keydown', on, true);
      const t0 = performance.now();
      window.__t0 = t0;
      const look = () => {
        const r = (%s);
        if (r) requestAnimationFrame(() => { window.__took = [performance.now() - t0, r]; });
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    };
    window.addEventListener('keydown', on, true);"""


def took(d, seconds):
    r = wait_for(d, "window.__took", seconds)
    if not r:
        raise RuntimeError("the result was not drawn in time")
    return r


# --- branch view ----------------------------------------------------------------------------

def make_branch_tree(tree):
    per = 100
    for k in range((FILES + per - 1) // per):
        folder = os.path.join(tree, f"g{k // 50}", f"d{k}")
        os.makedirs(folder)
        for f in range(min(per, FILES - k * per)):
            open(os.path.join(folder, f"f{f}.dat"), "wb").close()


def branch_once(app, tree):
    d = start(app)
    try:
        cd(d, "left", tree)
        # When the walk's last listing came in: the rest to the drawn list is the page's own work.
        d.script("""
            const plain = window.fetch;
            window.__listed = [0, 0];
            window.fetch = (url, init) => {
              const p = plain(url, init);
              if (String(url).includes('/ipc/fs_list')) p.then(() => { window.__listed = [window.__listed[0] + 1, performance.now()]; }, () => {});
              return p;
            };
            // When the panel first shows the branch frame's path: its rows are built by then.
            window.__framed = 0;
            const on = e => {
              if (e.key.toLowerCase() !== 'b' || !e.ctrlKey) return;
              window.removeEventListener('keydown', on, true);
              const t0 = performance.now();
              const look = () => {
                if (document.querySelector('.panel.left .panel-path').textContent.endsWith('**')) window.__framed = performance.now() - t0;
                else requestAnimationFrame(look);
              };
              requestAnimationFrame(look);
            };
            window.addEventListener('keydown', on, true);""")
        d.script(ARM % "((document.querySelector('.toast') || {}).textContent || '').includes('sub-folders')"
                 " && document.querySelector('.toast').textContent", "b", True)
        press(d, "Control+b")
        ms, toast = took(d, 300)
        lists, last, framed = d.script("return [window.__listed[0], window.__listed[1] - window.__t0, window.__framed];")
        shown = d.script("return document.querySelector('.panel.left .panel-status').textContent;")
        press(d, "Control+b")
        wait_for(d, "document.querySelector('.panel.left .panel-path').textContent === %s" % json.dumps("C:" + tree), 30)
        return ms, last, lists, f"{toast} / status: {shown} / frame's path shown at {framed:.0f} ms"
    finally:
        d.quit()


def branch():
    tree = os.path.join(HOME, "branch-tree")
    make_branch_tree(tree)
    find = []
    page = {n: [] for n, _ in SIDES}
    walked = {n: [] for n, _ in SIDES}
    seen = {}
    for i in range(RUNS):
        order = SIDES if i % 2 == 0 else SIDES[::-1]
        if i % 2 == 0:
            find.append(timed(["sh", "-c", f"find '{tree}' -type f | wc -l"]))
        for name, app in order:
            ms, last, lists, toast = branch_once(app, tree)
            page[name].append(ms)
            walked[name].append(last)
            toast += f" / {lists} listings"

            seen[name] = toast
        if i % 2 == 1:
            find.append(timed(["sh", "-c", f"find '{tree}' -type f | wc -l"]))
        print(f"  run {i + 1}: find {find[-1]:.0f} ms; " + "; ".join(f"{n} {page[n][-1]:.0f} ms (last listing in at {walked[n][-1]:.0f} ms)" for n, _ in SIDES), flush=True)
    f = median(find)
    print(f"branch view, {FILES} files, medians of {RUNS}: find -type f | wc -l {f:.0f} ms [{', '.join(f'{x:.0f}' for x in find)}]")
    for n, _ in SIDES:
        print(f"  {n}: Ctrl+B to the drawn list {median(page[n]):.0f} ms [{', '.join(f'{x:.0f}' for x in page[n])}]"
              f" = {median(page[n]) / f:.2f}x; the walk's last listing in at {median(walked[n]):.0f} ms"
              f" [{', '.join(f'{x:.0f}' for x in walked[n])}]; {seen[n]}")
    shutil.rmtree(tree)


# --- compare folders ------------------------------------------------------------------------

def make_compare_trees(root):
    left, right = os.path.join(root, "L"), os.path.join(root, "R")
    for k in range(FOLDERS):
        os.makedirs(os.path.join(left, f"d{k}"))
        for f in range(1000):
            with open(os.path.join(left, f"d{k}", f"f{f}.txt"), "w") as out:
                out.write(f"folder {k} file {f}\n" * (1 + f % 7))
    subprocess.run(["cp", "-a", left, right], check=True)
    cl, cr = os.path.join(root, "CL"), os.path.join(root, "CR")
    os.makedirs(cl)
    for k in range(CONTENT_FOLDERS):
        subprocess.run(["cp", "-a", os.path.join(left, f"d{k}"), cl], check=True)
    subprocess.run(["cp", "-a", cl, cr], check=True)
    return (left, right), (cl, cr)


def compare_once(app, left, right, by_content):
    d = start(app)
    try:
        both_panels(d, left, right)
        d.script("localStorage.removeItem('tarnwickbole.syncLast');")
        press(d, "Control+Shift+F2")
        if not wait_for(d, "document.querySelector('.sync-dialog .dlg-btns .btn.primary')", 20):
            raise RuntimeError("no Synchronize dialog")
        if by_content:
            d.script("const c = document.querySelector('.sync-dialog input[data-opt=\"byContent\"]');"
                     " if (!c.checked) c.click();")
        d.script("""
            window.__took = null;
            const t0 = performance.now();
            // When the last listing and the last checksum came in, from the click.
            const plain = window.fetch;
            window.__calls = {};
            window.fetch = (url, init) => {
              const p = plain(url, init);
              const c = String(url).split('/ipc/')[1];
              if (c) p.then(() => { const k = window.__calls[c] || [0, 0]; window.__calls[c] = [k[0] + 1, performance.now() - t0]; }, () => {});
              return p;
            };
            const look = () => {
              const s = (document.querySelector('.sy-status') || {}).textContent;
              if (s === 'The two folders are identical.') requestAnimationFrame(() => { window.__took = [performance.now() - t0, s]; });
              else requestAnimationFrame(look);
            };
            document.querySelector('.sync-dialog .dlg-btns .btn.primary').click();
            requestAnimationFrame(look);""")
        ms = took(d, 600)[0]
        calls = d.script("return window.__calls;")
        return ms, ", ".join(f"{c} {n} calls, last in at {t:.0f} ms" for c, (n, t) in sorted(calls.items()))
    finally:
        d.quit()


def compare(cases):
    root = os.path.join(HOME, "compare")
    (left, right), (cl, cr) = make_compare_trees(root)
    rq, rqc = [], []
    page = {(n, c): [] for n, _ in SIDES for c in cases}
    for i in range(RUNS):
        order = SIDES if i % 2 == 0 else SIDES[::-1]
        if i % 2 == 0:
            rq.append(timed(["diff", "-rq", left, right]))
            rqc.append(timed(["diff", "-rq", cl, cr]))
        for c in cases:
            for name, app in order:
                ms, calls = compare_once(app, *((cl, cr) if c == "content" else (left, right)), c == "content")
                page[(name, c)].append(ms)
                print(f"    {name} {c}: {ms:.0f} ms; {calls}", flush=True)
        if i % 2 == 1:
            rq.append(timed(["diff", "-rq", left, right]))
            rqc.append(timed(["diff", "-rq", cl, cr]))
        print(f"  run {i + 1}: diff -rq {rq[-1]:.0f} / {rqc[-1]:.0f} ms; "
              + "; ".join(f"{n} {c} {page[(n, c)][-1]:.0f} ms" for n, _ in SIDES for c in cases), flush=True)
    f, fc = median(rq), median(rqc)
    print(f"compare, medians of {RUNS}: diff -rq {f:.0f} ms ({FOLDERS * 1000} files) [{', '.join(f'{x:.0f}' for x in rq)}],"
          f" {fc:.0f} ms ({CONTENT_FOLDERS * 1000} files) [{', '.join(f'{x:.0f}' for x in rqc)}]")
    for n, _ in SIDES:
        for c in cases:
            a = page[(n, c)]
            runs = ", ".join(f"{x:.0f}" for x in a)
            if c == "dates":
                print(f"  {n}: {FOLDERS * 1000} files by size and date {median(a):.0f} ms [{runs}] = {median(a) / f:.2f}x")
            else:
                print(f"  {n}: {CONTENT_FOLDERS * 1000} files by content {median(a):.0f} ms [{runs}],"
                      f" {median(a) / (CONTENT_FOLDERS * 1000):.2f} ms a file")
    shutil.rmtree(root)


# --- compare two text files ----------------------------------------------------------------

def make_line_files(root):
    # compare_bench.mjs's generator: the same seed gives the same two files.
    seed = 7

    def rnd():
        nonlocal seed
        seed = (seed * 1664525 + 1013904223) % 2**32
        return seed / 2**32
    a = [f"line {i} {int(rnd() * 1e9)}" for i in range(100_000)]
    b = [f"{x} changed" if rnd() < 0.01 else x for x in a]
    sides = []
    for name, lines in (("tl", a), ("tr", b)):
        os.makedirs(os.path.join(root, name))
        with open(os.path.join(root, name, "big.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        sides.append(os.path.join(root, name))
    return sides


def lines_once(app, left, right):
    d = start(app)
    try:
        both_panels(d, left, right)
        cursor_on(d, "big.txt")
        d.script(ARM % "document.querySelector('.df-window .df-row.cur') && document.querySelector('.df-status').textContent", "d", True)
        press(d, "Control+Shift+d")
        return took(d, 120)
    finally:
        d.quit()


def lines():
    root = os.path.join(HOME, "lines")
    left, right = make_line_files(root)
    peer = []
    page = {n: [] for n, _ in SIDES}
    status = ""
    diff = ["diff", "--minimal", os.path.join(left, "big.txt"), os.path.join(right, "big.txt")]
    for i in range(RUNS):
        order = SIDES if i % 2 == 0 else SIDES[::-1]
        # diff answers 1 when the files differ.
        if i % 2 == 0:
            peer.append(timed(["sh", "-c", " ".join(diff) + " >/dev/null; [ $? = 1 ]"]))
        for name, app in order:
            ms, status = lines_once(app, left, right)
            page[name].append(ms)
        if i % 2 == 1:
            peer.append(timed(["sh", "-c", " ".join(diff) + " >/dev/null; [ $? = 1 ]"]))
        print(f"  run {i + 1}: diff --minimal {peer[-1]:.0f} ms; " + "; ".join(f"{n} {page[n][-1]:.0f} ms" for n, _ in SIDES), flush=True)
    f = median(peer)
    print(f"two 100,000-line files, medians of {RUNS}: diff --minimal {f:.0f} ms [{', '.join(f'{x:.0f}' for x in peer)}]")
    for n, _ in SIDES:
        print(f"  {n}: Ctrl+Shift+D to the drawn window {median(page[n]):.0f} ms [{', '.join(f'{x:.0f}' for x in page[n])}]"
              f" = {median(page[n]) / f:.2f}x ({status})")
    shutil.rmtree(root)


# --- packZip --------------------------------------------------------------------------------

def make_pack_tree(root):
    rnd = random.Random(7)
    words = ["alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "]
    each = MB * 1024 * 1024 // 40
    for i in range(40):
        folder = os.path.join(root, "tree", f"d{i % 8}")
        os.makedirs(folder, exist_ok=True)
        if i % 2 == 0:
            body = "".join(rnd.choices(words, k=each // 5)).encode()[:each]
        else:
            body = rnd.randbytes(each)
        with open(os.path.join(folder, f"f{i}.{'bin' if i % 2 else 'txt'}"), "wb") as f:
            f.write(body)


def pack_once(app, root, out):
    d = start(app)
    try:
        both_panels(d, root, os.path.join(root, out))
        cursor_on(d, "tree")
        press(d, "Alt+F5")
        if not wait_for(d, "document.querySelector('.dialog select[name=format]')", 20):
            raise RuntimeError("no pack form")
        d.script("const s = document.querySelector('.dialog select[name=format]');"
                 " s.value = 'zip'; s.dispatchEvent(new Event('change', {bubbles: true}));")
        d.script(ARM % "[...document.querySelectorAll('.dialog')].map(x => x.textContent).find(t => t.includes('Packed'))",
                 "enter", False)
        # Each command's calls, the time they were in flight together, and the last answer.
        d.script("""
            const plain = window.fetch;
            window.__calls = {};
            let open = 0, since = 0, busy = 0;
            window.fetch = (url, init) => {
              const c = String(url).split('/ipc/')[1];
              if (!c || !window.__t0) return plain(url, init);
              if (open++ === 0) since = performance.now();
              const p = plain(url, init);
              const end = () => {
                if (--open === 0) busy += performance.now() - since;
                const k = window.__calls[c] || [0, 0];
                window.__calls[c] = [k[0] + 1, performance.now() - window.__t0];
                window.__busy = busy;
              };
              p.then(end, end);
              return p;
            };""")
        press(d, "Enter")
        ms, report = took(d, 600)
        calls = d.script("return [window.__calls, window.__busy || 0, typeof CompressionStream === 'function'"
                         " && (() => { try { new CompressionStream('deflate-raw'); return true; } catch (e) { return false; } })()];")
        print(f"    pack: {ms / 1000:.2f} s; a call in flight for {calls[1] / 1000:.2f} s of it; deflate-raw stream: {calls[2]}; "
              + ", ".join(f"{c} {n} calls, last in at {t / 1000:.2f} s" for c, (n, t) in sorted(calls[0].items())), flush=True)
        if "Packed: 49 items" not in report:
            raise RuntimeError(f"pack report: {report}")
        return ms
    finally:
        d.quit()


def pack():
    root = os.path.join(HOME, "pack")
    make_pack_tree(root)
    zipped, page, sizes = [], {n: [] for n, _ in SIDES}, {}

    def peer():
        target = os.path.join(root, "peer.zip")
        if os.path.exists(target):
            os.remove(target)
        subprocess.run(["sync"], check=True)
        zipped.append(timed(["zip", "-r", "-6", "-q", target, "tree"], cwd=root))
        sizes["zip"] = os.path.getsize(target)

    for i in range(RUNS):
        order = SIDES if i % 2 == 0 else SIDES[::-1]
        if i % 2 == 0:
            peer()
        for name, app in order:
            out = f"out-{name}"
            shutil.rmtree(os.path.join(root, out), ignore_errors=True)
            os.makedirs(os.path.join(root, out))
            subprocess.run(["sync"], check=True)
            page[name].append(pack_once(app, root, out))
            made = os.path.join(root, out, "tree.zip")
            if subprocess.run(["unzip", "-tq", made], stdout=subprocess.DEVNULL).returncode != 0:
                raise RuntimeError(f"unzip -tq refused {made}")
            sizes[name] = os.path.getsize(made)
        if i % 2 == 1:
            peer()
        print(f"  run {i + 1}: zip {zipped[-1] / 1000:.2f} s; "
              + "; ".join(f"{n} {page[n][-1] / 1000:.2f} s" for n, _ in SIDES), flush=True)
    z = median(zipped)
    print(f"packZip of {MB} MB, medians of {RUNS}: zip -r -6 -q {z / 1000:.2f} s"
          f" [{', '.join(f'{x / 1000:.2f}' for x in zipped)}], {sizes['zip']:,} B")
    for n, _ in SIDES:
        print(f"  {n}: Enter to the report {median(page[n]) / 1000:.2f} s [{', '.join(f'{x / 1000:.2f}' for x in page[n])}]"
              f" = {median(page[n]) / z:.2f}x, {sizes[n]:,} B, unzip -tq accepts it")
    shutil.rmtree(root)


if __name__ == "__main__":
    if "branch" in CASES:
        branch()
    cmp_cases = [c for c in ("dates", "content") if c in CASES]
    if cmp_cases:
        compare(cmp_cases)
    if "lines" in CASES:
        lines()
    if "pack" in CASES:
        pack()
