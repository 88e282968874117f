"""What every check of the page in the real executable shares: where the program and the
screenshots are, the checks' verdicts, and the end of the run."""
import os
import sys

# Where a run finds the program and puts its screenshots. WebDriver screenshots of a page
# painted without compositing layers (the shell's choice when there is no GPU) stop answering
# once a dialog has closed: these checks take screenshots, so they run the layered painting.
BUILD = os.environ["QV_BUILD_DIR"]
os.environ["QV_COMPOSITING"] = "on"
APP = os.path.join(BUILD, "quorvantile")
HOME = os.environ["HOME"]
TMP = os.environ.get("QV_TEST_TMP", "/tmp")
SHOTS = os.environ.get("QV_SHOTS") or os.path.join(TMP, "shots")
os.makedirs(SHOTS, exist_ok=True)

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def finish():
    """Ends the run: the number of failed checks, and the exit status that says so."""
    print(f"{len(failures)} failed", flush=True)
    sys.exit(1 if failures else 0)
