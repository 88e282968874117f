"""The executable names the libraries bound to most first, so that symbol look-ups end early;
that must not change which library any symbol binds to. Two programs that do nothing, linked
with the same libraries in their natural order and with the early names first, are loaded with
the loader's binding log on: the bindings must be the same, and the early order must be in
effect (otherwise the comparison says nothing)."""
import os
import re
import subprocess
import sys
import tempfile

BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: (\w+ symbol `[^']*'(?: \[[^\]]*\])?)")


def bindings(program):
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, LD_DEBUG="bindings", LD_DEBUG_OUTPUT=os.path.join(d, "log"))
        env.pop("DISPLAY", None)
        subprocess.run([program], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = set()
        for name in os.listdir(d):
            with open(os.path.join(d, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = BINDING.search(line)
                    if m:
                        who = "PROGRAM" if m.group(1) == program else m.group(1)
                        out.add((who, m.group(3), m.group(2)))
        return out


def scope(program):
    env = dict(os.environ, LD_DEBUG="scopes")
    env.pop("DISPLAY", None)
    r = subprocess.run([program], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"scope 0: (.*)", r.stderr)
    return [os.path.basename(p) for p in m.group(1).split()] if m else []


def main():
    natural, early = sys.argv[1], sys.argv[2]
    a, b = bindings(natural), bindings(early)
    assert len(a) > 10000, f"only {len(a)} bindings logged: the loader's log is not being read"
    first = scope(early)[1:4]
    assert first and first != scope(natural)[1:4], f"the early order is not in effect: {first}"
    if a != b:
        lost = sorted(a - b)[:20]
        gained = sorted(b - a)[:20]
        raise SystemExit(f"bindings differ: {len(a - b)} only in the natural order, e.g. {lost}; "
                         f"{len(b - a)} only in the early one, e.g. {gained}")
    print(f"{len(a)} bindings, the same in both orders; early scope begins {first}")


if __name__ == "__main__":
    main()
