"""The executable names the libraries bound to most first, so that symbol look-ups end early,
and names WebKit's share of them in LD_PRELOAD while WebKit starts its processes; neither may
change which library any symbol binds to. Two programs that do nothing, linked with the same
libraries in their natural order and with the early names first, and WebKit's own processes
with and without that LD_PRELOAD, are loaded with the loader's binding log on: the bindings
must be the same, and the early order must be in effect (otherwise the comparison says
nothing). The preloaded names must all be libraries WebKit's processes load anyway."""
import os
import re
import subprocess
import sys
import tempfile

BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: (\w+ symbol `[^']*'(?: \[[^\]]*\])?)")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LD_PRELOAD")}
    env.update(extra)
    return env


def bindings(program, preload=None, ok=True):
    with tempfile.TemporaryDirectory() as d:
        env = clean_env(LD_DEBUG="bindings", LD_DEBUG_OUTPUT=os.path.join(d, "log"))
        if preload:
            env["LD_PRELOAD"] = preload
        # WebKit's processes end at once without their arguments, after the loader's work.
        subprocess.run([program], env=env, check=ok, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = set()
        for name in os.listdir(d):
            with open(os.path.join(d, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = BINDING.search(line)
                    if m:
                        who = "PROGRAM" if m.group(1) == program else m.group(1)
                        out.add((who, m.group(3), m.group(2)))
        return out


def scope(program, preload=None, ok=True):
    env = clean_env(LD_DEBUG="scopes")
    if preload:
        env["LD_PRELOAD"] = preload
    r = subprocess.run([program], env=env, check=ok, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"scope 0: (.*)", r.stderr)
    return [os.path.basename(p) for p in m.group(1).split()] if m else []


def same(a, b):
    if a != b:
        lost = sorted(a - b)[:20]
        gained = sorted(b - a)[:20]
        raise SystemExit(f"bindings differ: {len(a - b)} only in the natural order, e.g. {lost}; "
                         f"{len(b - a)} only in the early one, e.g. {gained}")


def closure(program):
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if "=>" in line}


def webkit_processes(web_process, preload):
    names = preload.split()
    assert names, "no libraries named for WebKit's processes"
    for program in (web_process, os.path.join(os.path.dirname(web_process), "WebKitNetworkProcess")):
        extra = set(names) - closure(program)
        assert not extra, f"{os.path.basename(program)} would load more: {sorted(extra)}"
        a, b = bindings(program, ok=False), bindings(program, preload, ok=False)
        assert len(a) > 10000, f"only {len(a)} bindings logged for {program}"
        same(a, b)
        first = scope(program, preload, ok=False)[1:4]
        assert first == names[:3], f"the preload is not in effect for {program}: {first}"
        print(f"{os.path.basename(program)}: {len(a)} bindings, the same with {len(names)} libraries preloaded")


def main():
    natural, early = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 4:
        webkit_processes(sys.argv[3], sys.argv[4])
    a, b = bindings(natural), bindings(early)
    assert len(a) > 10000, f"only {len(a)} bindings logged: the loader's log is not being read"
    first = scope(early)[1:4]
    assert first and first != scope(natural)[1:4], f"the early order is not in effect: {first}"
    same(a, b)
    print(f"{len(a)} bindings, the same in both orders; early scope begins {first}")


if __name__ == "__main__":
    main()
