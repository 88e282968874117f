"""What a piece of script costs the web view's own script engine when it runs once in a fresh
process, as a page's start runs its module code: the engine of WebKitGTK
(libjavascriptcoregtk-4.1) through its GLib interface, without a web view. Each case runs in a
process of its own, ROUNDS times; the median and the spread are printed.

The cases are the two the page's start no longer pays for: making the en-US number formatter
(its locale data) and evaluating the fflate library's module (its code tables), against a
collator, which the first listing's sort makes anyway.

Usage (from the worktree, after the page is built, for ui/node_modules):
  taskset -c 5 python3 bench/jsc_eval_cost.py [ROUNDS]
"""
import ctypes
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FFLATE = os.path.join(ROOT, "ui", "node_modules", "fflate", "esm", "browser.js")


def fflate_as_function() -> str:
    # Module scope kept as a function's: its declarations lose their export words.
    src = open(FFLATE, encoding="utf-8").read()
    src = re.sub(r"^export \{[^}]*\};?$", "", src, flags=re.M)
    src = re.sub(r"^export ", "", src, flags=re.M)
    return "(function(){\n" + src + "\n})();"


COLLATOR = "new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }).compare('a10', 'a9')"
NUMBERS = "new Intl.NumberFormat('en-US', { maximumFractionDigits: 20 }).format(1234)"
# name: (run first, untimed; timed)
CASES = {
    "Intl.Collator (numeric, base) made and used once": ("", COLLATOR),
    "Intl.NumberFormat('en-US') made and used once, after the collator": (COLLATOR, NUMBERS),
    "fflate's module evaluated": ("", None),
}


def run_one(setup: str, script: str) -> float:
    """Runs in this process: the engine started, then the script timed."""
    jsc = ctypes.CDLL("libjavascriptcoregtk-4.1.so.0")
    jsc.jsc_context_new.restype = ctypes.c_void_p
    jsc.jsc_context_evaluate.restype = ctypes.c_void_p
    jsc.jsc_context_evaluate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ssize_t]
    jsc.jsc_context_get_exception.restype = ctypes.c_void_p
    jsc.jsc_context_get_exception.argtypes = [ctypes.c_void_p]
    ctx = jsc.jsc_context_new()
    jsc.jsc_context_evaluate(ctx, b"1+1", -1)
    if setup:
        jsc.jsc_context_evaluate(ctx, setup.encode(), -1)
    code = script.encode()
    t = time.perf_counter()
    jsc.jsc_context_evaluate(ctx, code, len(code))
    ms = (time.perf_counter() - t) * 1000
    if jsc.jsc_context_get_exception(ctx):
        sys.exit("the script failed")
    return ms


def main() -> None:
    if len(sys.argv) > 2 and sys.argv[1] == "--one":
        setup, script = open(sys.argv[2], encoding="utf-8").read().split("\0")
        print(run_one(setup, script))
        return
    import tempfile
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    for name, (setup, script) in CASES.items():
        script = script or fflate_as_function()
        with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as f:
            f.write(setup + "\0" + script)
        try:
            times = [float(subprocess.run([sys.executable, __file__, "--one", f.name], check=True,
                                          capture_output=True, text=True).stdout) for _ in range(rounds)]
        finally:
            os.unlink(f.name)
        print(f"{name}: median {statistics.median(times):.1f} ms ({min(times):.1f}-{max(times):.1f}, {rounds} processes)")


if __name__ == "__main__":
    main()
