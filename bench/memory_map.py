"""Where the memory of the real executable goes: for each of its processes (main, web, network),
resident memory by mapping from /proc/PID/smaps — each library's pages (code and read-only data
read from the file, and its relocated data, private and dirty), anonymous memory, the C
library's heap, shared memory — and the threads by name, at rest and after the 100,000-entry
folder. It starts the program the way bench/startup_bench.py does (same fixture, same marks).

Usage (from the worktree, after `cmake --build build --target quorvantile screen_poll`):
  QV_BUILD_DIR=build shell/tests/run_under_xvfb.sh /usr/bin/python3 bench/memory_map.py \
      [PROGRAM] [--top N] [--save PREFIX]
--save writes each process's smaps as PREFIX-{rest,big}-COMM.smaps for a closer look.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import time

ARGS = sys.argv[1:]
sys.argv = sys.argv[:1]  # startup_bench reads its own arguments when imported
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench as sb  # noqa: E402

HEAD = re.compile(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$")


def by_mapping(pid):
    """{(kind, name): Counter of smaps fields in KiB}; kind: lib (and the executable), anon, heap, shm, file."""
    out = collections.defaultdict(collections.Counter)
    key = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = HEAD.match(line)
            if m:
                path = m.group(2).strip()
                if not path:
                    key = ("anon", "")
                elif path == "[heap]":
                    key = ("heap", path)
                elif path.startswith("["):
                    key = ("anon", path)
                elif path.startswith("/memfd:") or path.startswith("/SYSV") or path.startswith("/dev/shm"):
                    key = ("shm", path.split(" ")[0])
                elif ".so" in os.path.basename(path) or path == os.readlink(f"/proc/{pid}/exe"):
                    key = ("lib", os.path.basename(path))
                else:
                    key = ("file", os.path.basename(path))
                continue
            parts = line.split()
            if len(parts) >= 3 and parts[0].endswith(":") and parts[1].isdigit():
                out[key][parts[0][:-1]] += int(parts[1])
    return out


def threads(pid):
    names = collections.Counter()
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:
            pass
    return names


def report(root, label, top, save):
    mib = lambda kib: f"{kib / 1024:6.1f}"  # noqa: E731
    print(f"\n## {label}")
    for pid in sb.tree_pids(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            maps = by_mapping(pid)
            names = threads(pid)
        except OSError:
            continue
        if save:
            shutil.copyfile(f"/proc/{pid}/smaps", f"{save}-{label.split()[0]}-{comm}.smaps")
        total = collections.Counter()
        kinds = collections.defaultdict(collections.Counter)
        for (kind, _), c in maps.items():
            total.update(c)
            kinds[kind].update(c)
        # A library's private dirty pages are its relocated data; the rest of its pages were read from the file.
        lib = kinds["lib"]
        print(f"\n{comm} (pid {pid}): RSS {mib(total['Rss'])} MiB, PSS {mib(total['Pss'])}, "
              f"threads {sum(names.values())} {dict(names.most_common(8))}")
        print(f"  libraries: pages read from the file {mib(lib['Rss'] - lib['Private_Dirty'])}, "
              f"relocated data {mib(lib['Private_Dirty'])}; anonymous {mib(kinds['anon']['Rss'])}, "
              f"C heap {mib(kinds['heap']['Rss'])}, shared memory {mib(kinds['shm']['Rss'])}, "
              f"other files {mib(kinds['file']['Rss'])}")
        for (kind, name), c in sorted(maps.items(), key=lambda kv: -kv[1]["Rss"])[:top]:
            print(f"  {mib(c['Rss'])} RSS {mib(c['Pss'])} PSS {mib(c['Private_Dirty'])} dirty  {kind:5} {name}")
    sys.stdout.flush()


def main():
    top, save, program = 15, None, os.path.join(sb.BUILD, "quorvantile")
    it = iter(ARGS)
    for a in it:
        if a == "--top":
            top = int(next(it))
        elif a == "--save":
            save = next(it)
        else:
            program = os.path.abspath(a)
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    sb.make_fixture()
    # A first start leaves the configuration, as in startup_bench.
    r = sb.Run(program)
    r.wait_mark(r"page:listed:right:\d+", timeout=30)
    time.sleep(2)
    r.stop()
    r = sb.Run(program)
    r.wait_mark(r"page:listed:right:\d+", timeout=30)
    time.sleep(3)
    report(r.proc.pid, "rest", top, save)
    sb.xdo("key", "Down")
    time.sleep(0.5)
    enter = time.monotonic() * 1e3
    sb.xdo("key", "Return")
    at = r.wait_mark(rf"page:listed:left:({sb.BIG_COUNT}|{sb.BIG_COUNT + 1})", since=enter, timeout=30)
    print(f"\nbig folder painted {'—' if at is None else f'{at - enter:.0f} ms'} after Enter")
    time.sleep(3)
    report(r.proc.pid, "big folder", top, save)
    r.stop()
    wm.terminate()


if __name__ == "__main__":
    main()
