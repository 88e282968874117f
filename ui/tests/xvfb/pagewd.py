"""Page-side helpers for driving the real executable with WebKitWebDriver: keys through the
W3C actions API, bounded waits on the page, and screenshots for a person to look at."""
import base64
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shell", "tests"))
import wd  # noqa: E402,F401

KEYS = {
    "Enter": "\ue007", "Tab": "\ue004", "Escape": "\ue00c", "Backspace": "\ue003", "Insert": "\ue016",
    "Home": "\ue011", "End": "\ue010", "ArrowUp": "\ue013", "ArrowDown": "\ue015", "ArrowLeft": "\ue012",
    "ArrowRight": "\ue014", "Space": " ", "Control": "\ue009", "Shift": "\ue008", "Alt": "\ue00a",
    **{f"F{i}": chr(0xE031 + i - 1) for i in range(1, 13)},
}


def key_actions(combos):
    """Key actions for a list of combinations such as 'Control+Shift+S' or 'ArrowDown'."""
    acts = []
    for combo in combos:
        parts = combo.split("+") if combo != "+" else ["+"]
        codes = [KEYS.get(p, p.lower() if len(p) == 1 and len(parts) > 1 else p) for p in parts]
        for c in codes:
            acts.append({"type": "keyDown", "value": c})
        for c in reversed(codes):
            acts.append({"type": "keyUp", "value": c})
    return acts


def press(d, *combos):
    d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": key_actions(combos)}]})
    d.cmd("DELETE", "/actions")


def type_text(d, text):
    press(d, *list(text))


def wait_for(d, js, seconds=10, *args):
    """Polls a page expression until it is truthy; returns its value, or None after the time."""
    deadline = time.time() + seconds
    last = None
    while time.time() < deadline:
        try:
            last = d.script("return (" + js + ");", *args)
        except wd.WebDriverError:
            last = None
        if last:
            return last
        time.sleep(0.05)
    return None


def painted(d):
    """Waits until the page has drawn what the last key changed: its fonts are loaded and two
    frames have passed (the views lay out and scroll in the next animation frame)."""
    d.run_async("await document.fonts.ready;"
                " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")


NAMES = "[...document.querySelectorAll('.panel.%s .rows .row')].map(e => e.dataset.name)"
CURSOR = "(document.querySelector('.panel.%s .row.cur') || {dataset: {}}).dataset.name"


def names(d, side="left"):
    return d.script("return " + NAMES % side + ";")


def wait_names(d, expected, side="left", seconds=10):
    import json
    got = wait_for(d, "JSON.stringify(%s) === %s" % (NAMES % side, json.dumps(json.dumps(expected, separators=(",", ":"), ensure_ascii=False))), seconds)
    return bool(got)


def cursor(d, side="left"):
    return d.script("return " + CURSOR % side + ";")


def text(d, selector):
    return d.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def shot(d, folder, name):
    data = d.cmd("GET", "/screenshot")
    with open(os.path.join(folder, name + ".png"), "wb") as f:
        f.write(base64.b64decode(data))


# --- start-up timing for the benchmarks ------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no btime")


def app_start_epoch(driver_pid):
    """Start time (seconds since the epoch) of the application the driver launched.

    The process is known by its name beginning with "quorvantile", so a build copied under
    another name for a side-by-side run is found too."""
    for _ in range(100):
        try:
            with open(f"/proc/{driver_pid}/task/{driver_pid}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        for k in kids:
            with open(f"/proc/{k}/stat") as s:
                stat = s.read()
            if "(quorvantile" in stat:
                return boot_time() + int(stat.rsplit(")", 1)[1].split()[19]) / CLOCK_TICKS
        time.sleep(0.05)
    raise RuntimeError("application process not found")
