"""Smoke test of the real application under Xvfb: the page calls commands through the
real bridge (custom scheme, per-launch key, JSON and raw bodies, channels, error texts),
navigation away from our origin is refused, and window geometry is restored and saved.

The answers of real commands are checked against build/qvcall, which runs the same router
without the shell, so the test holds whichever command families are built.
"""
import ctypes
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wd  # noqa: E402

BUILD = os.environ["QV_BUILD_DIR"]
APP = os.path.join(BUILD, "quorvantile")
PROBE = os.path.join(BUILD, "tests", "quorvantile_probe")
QVCALL = os.path.join(BUILD, "qvcall")
TMP = os.environ.get("QV_TEST_TMP", "/tmp")
CONFIG = os.environ["XDG_CONFIG_HOME"]

failures = []


def wait_until(probe, seconds=10):
    """Polls probe until it answers something true; its last answer either way."""
    deadline = time.time() + seconds
    got = probe()
    while not got and time.time() < deadline:
        time.sleep(0.05)
        got = probe()
    return got


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def qvcall(name, args, body=None, headers=()):
    cmd = [QVCALL]
    if body is not None:
        path = os.path.join(TMP, "qvcall-body.bin")
        with open(path, "wb") as f:
            f.write(body)
        cmd += ["--body", path]
    for h in headers:
        cmd += ["--header", h]
    cmd += [name, json.dumps(args)]
    r = subprocess.run(cmd, capture_output=True, timeout=30)
    if r.returncode == 0:
        return ("ok", json.loads(r.stdout))
    return ("err", r.stderr.decode().rstrip("\n"))


def page_call(d, name, args):
    try:
        return ("ok", d.run_async("return await window.__QUORVANTILE__.invoke(args[0], args[1]);", name, args))
    except wd.PageRejection as e:
        return ("err", e.text)


INVOKE_RAW = """
const body = new Uint8Array(args[1]);
for (let i = 0; i < body.length; i++) body[i] = (i * 31 + 7) & 255;
const hdr = {"x-tb": encodeURIComponent(JSON.stringify(args[2]))};
return await window.__QUORVANTILE__.invoke(args[0], body, {headers: hdr});
"""


def pattern(n):
    return bytes((i * 31 + 7) & 255 for i in range(n))


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def wheel_moves_in_one_step(d):
    """Painting without layers, a wheel notch moves a scrolled box in one step, not in an
    animation that paints the box again for every step of it."""
    xlib = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    at = d.script("const b = document.createElement('div'); b.id = 'wheel-probe';"
                  "b.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:99999;background:#123';"
                  "b.innerHTML = '<div style=\"height:200000px\"></div>'; document.body.append(b);"
                  "window.__wheelSeen = []; b.addEventListener('scroll', () => __wheelSeen.push(b.scrollTop));"
                  "return [window.screenX + innerWidth / 2, window.screenY + innerHeight / 2];")
    dpy = xlib.XOpenDisplay(None)
    try:
        xtst.XTestFakeMotionEvent(dpy, -1, int(at[0]), int(at[1]), 0)
        xlib.XFlush(dpy)
        time.sleep(0.3)
        for down in (1, 0):
            xtst.XTestFakeButtonEvent(dpy, 5, down, 0)
            xlib.XFlush(dpy)
    finally:
        xlib.XCloseDisplay(dpy)
    wait_until(lambda: d.script("return __wheelSeen.length > 0;"), 5)
    time.sleep(0.5)
    seen = d.script("const s = __wheelSeen; document.getElementById('wheel-probe').remove(); return s;")
    check(len(seen) >= 1 and seen[0] > 0 and len(set(seen)) == 1,
          f"a wheel notch scrolls in one step ({seen})")


def phase_real():
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(d.cmd("GET", "/url") == "qv://localhost/index.html", "the main window shows qv://localhost/index.html")
        # Without a GPU (this run sets LIBGL_ALWAYS_SOFTWARE) the main process draws nothing
        # through GL: no software GL driver is loaded into it, while its page is shown.
        app_pids = [p for p in children(d.proc.pid) if comm(p).startswith("quorvantile")]
        check(len(app_pids) == 1, f"the application runs under the driver ({app_pids})")
        with open(f"/proc/{app_pids[0]}/maps") as f:
            maps = f.read()
        check("libLLVM" not in maps and "swrast_dri" not in maps, "no software GL is loaded into the main process")
        wheel_moves_in_one_step(d)

        # The page's own files: policy header on the page, nosniff everywhere.
        h = d.run_async("const r = await fetch('/index.html'); return [r.status, r.headers.get('content-type'),"
                        "r.headers.get('content-security-policy'), r.headers.get('x-content-type-options')];")
        check(h[0] == 200 and h[1].startswith("text/html"), f"page served as text/html ({h[1]})")
        check((h[2] or "").startswith("default-src 'self'"), f"page carries the configured policy ({h[2]})")
        check(h[3] == "nosniff", "page served with nosniff")
        unknown = d.run_async("const r = await fetch('/no/such/file'); return (await r.text()).length;")
        page_len = d.run_async("const r = await fetch('/index.html'); return (await r.text()).length;")
        check(unknown == page_len, "an unknown path is answered with the page")

        # The key is required and never visible to the page as a property.
        names = d.script("return Object.getOwnPropertyNames(window.__QUORVANTILE__);")
        check(sorted(names) == sorted(["invoke", "invokeMany", "Channel", "convertFileSrc", "window", "__part", "__answer",
                                       "__held", "__deliver", "__dragDrop"]),
              f"bridge members {names}")
        st = d.run_async("const out = [];"
                         "for (const k of [null, '00000000000000000000', 'x']) {"
                         " const h = {'content-type': 'application/json'}; if (k) h['x-qv-key'] = k;"
                         " const r = await fetch('/ipc/integration_status', {method: 'POST', headers: h, body: '{}'});"
                         " out.push(r.status); } return out;")
        check(st == [403, 403, 403], f"calls without the right key are refused ({st})")
        # The same on the call road: the page's own handler, without the key of this run.
        st = d.run_async("const h = window.webkit.messageHandlers.qvCall, out = [];"
                         "for (const m of [['00000000000000000000', 'integration_status', '{}', '{}'],"
                         " [null, 'integration_status', '{}', '{}'], 'integration_status', {}])"
                         " out.push(await h.postMessage(m)); return out;")
        check(st == [["error", "", "", "Forbidden"]] * 4, f"call messages without the right key are refused ({st})")
        # Calls asked together under a wrong key: each is refused in its own place of the reply.
        st = d.run_async("return await window.webkit.messageHandlers.qvCall.postMessage("
                         "['00000000000000000000', 'integration_status', '{}', '{}', 'fs_info', '{}', '{}']);")
        check(st == ["error", "", "", "Forbidden"] * 2, f"calls asked together without the right key are refused ({st})")

        # JSON calls, argument errors and an unknown name, answered as the router answers them.
        for name, args in [("integration_status", {}), ("integration_status", {"x": 1}), ("fs_cancel", {"op": 1}),
                           ("fs_cancel", {}), ("fs_cancel", {"op": -1}), ("fs_locate", {"paths": ["/"]})]:
            got, want = page_call(d, name, args), qvcall(name, args)
            check(got == want, f"{name} {json.dumps(args)} answers {got} like the router {want}")
        # A large answer travels by script evaluation, in pieces of 256 KiB: names with quotes,
        # backslashes, line and paragraph separators and other scripts must come through unchanged.
        big = os.path.join(TMP, "big-answer")
        os.makedirs(big)
        odd = ["it's", "back\\slash", "a\u2028b", "p\u2029q", "\u65e5\u672c", "quote\"d", "<script>x", "tab\tx"]
        for i in range(6000):
            open(os.path.join(big, f"{odd[i % len(odd)]}-{i}"), "wb").close()
        args = {"drive": "C", "path": [p for p in big.split("/") if p]}
        got, want = page_call(d, "fs_list", args), qvcall("fs_list", args)
        check(got == want and len(got[1]) == 6000, "a 6000-entry listing reaches the page as the router answers it")
        # With the text "__proto__" in it the answer takes the other road (a string to parse).
        open(os.path.join(big, "__proto__"), "wb").close()
        got, want = page_call(d, "fs_list", args), qvcall("fs_list", args)
        check(got == want and len(got[1]) == 6001, "a listing naming __proto__ arrives the same")
        check(page_call(d, "integration_status", {}) == ("ok", False), "integration_status answers false")
        check(page_call(d, "fs_cancel", {"op": 7}) == ("ok", None), "fs_cancel answers null")
        check(page_call(d, "nope_nope", {}) == ("err", "Command nope_nope not found"),
              "an unknown name answers 'Command nope_nope not found'")
        kind = d.run_async("try { await window.__QUORVANTILE__.invoke('nope_nope'); }"
                           " catch (e) { return typeof e; } return 'resolved';")
        check(kind == "string", "an error answer rejects with the text itself")

        # Raw bodies: a JSON-argument command sees the bytes payload ...
        try:
            d.run_async(INVOKE_RAW, "fs_cancel", 16, {"x": 1})
            got = ("ok", None)
        except wd.PageRejection as e:
            got = ("err", e.text)
        check(got == qvcall("fs_cancel", {}, body=pattern(16)),
              f"a raw body reaches the router as bytes ({got[1]})")
        # ... and fs_write gets body and x-tb header as qvcall gives them.
        target = os.path.join(TMP, "written.bin")
        hdr = {"drive": "C", "path": [p for p in target.split("/") if p], "tag": "smoke1", "append": False,
               "last": True, "mtime": 1700000000000}
        try:
            got = ("ok", d.run_async(INVOKE_RAW, "fs_write", 100000, hdr))
        except wd.PageRejection as e:
            got = ("err", e.text)
        if got[0] == "ok":
            with open(target, "rb") as f:
                check(f.read() == pattern(100000), "fs_write wrote the raw body sent by the page")
        else:
            hdr2 = dict(hdr, tag="smoke2", path=hdr["path"][:-1] + ["written2.bin"])
            want = qvcall("fs_write", {}, body=pattern(100000),
                          headers=["x-tb=" + urllib.parse.quote(json.dumps(hdr2, separators=(",", ":")), safe="")])
            check(want[0] == "err" and got[1].replace("smoke1", "X").replace("written.bin", "W") ==
                  want[1].replace("smoke2", "X").replace("written2.bin", "W"),
                  f"fs_write answers like the router ({got[1]})")

        # The page side of a channel puts deliveries back into order and honours an early end.
        order = d.run_async("""
            const B = window.__QUORVANTILE__, ch = new B.Channel(), seen = [];
            ch.onmessage = m => seen.push(m);
            let closed = false; ch._closed.then(() => { closed = true; });
            B.__deliver([[ch.id, 2, 'c'], [ch.id, 0, 'a']]);
            B.__deliver([[ch.id, 4, null, true], [ch.id, 3, 'd']]);
            await Promise.resolve();
            const early = [seen.slice(), closed];
            B.__deliver([[ch.id, 1, 'b'], [ch.id, 1, 'again']]);
            await Promise.resolve();
            B.__deliver([[ch.id, 5, 'late']]);
            return [early, seen, closed];""")
        check(order == [[["a"], False], ["a", "b", "c", "d"], True],
              f"channel deliveries reordered, early end honoured, nothing twice ({order})")

        # Further windows: made once per label.
        check(page_call(d, "app_new_window", {"label": "12 34"}) == ("ok", None), "app_new_window opens win-1234")
        check(page_call(d, "app_new_window", {"label": "1234"}) ==
              ("err", "a window with label `win-1234` already exists"), "a second win-1234 is refused")
        check(page_call(d, "app_new_window", {"label": "_ !"}) == ("err", "Bad window label"), "Bad window label")

        # Navigation to any other origin is refused; so are new windows.
        href = d.run_async("location.href = 'https://example.com/';"
                           "await new Promise(r => setTimeout(r, 400)); return location.href;")
        check(href == "qv://localhost/index.html", f"navigation to another origin refused ({href})")
        opened = d.run_async("const w = window.open('https://example.com/'); return w === null;")
        check(opened, "window.open to another origin gives no window")
        check(d.script("return typeof window.__QUORVANTILE__;") == "object", "the bridge is still there")
    finally:
        d.quit()


def phase_probe():
    d = wd.Driver(PROBE)
    try:
        d.wait_for_bridge()
        # The exact raw body and x-tb header arrive; the key header is not handed on.
        hdr = {"drive": "C", "path": ["tmp", "ü 名"], "tag": "t1", "append": True, "last": False, "mtime": 5}
        echo = d.run_async(INVOKE_RAW, "probe_echo", 3 << 20, hdr)
        check(echo["raw"] and echo["size"] == 3 << 20, f"raw body of 3 MiB arrived ({echo['size']})")
        check(echo["sha256"] == hashlib.sha256(pattern(3 << 20)).hexdigest(), "raw body bytes intact")
        check(urllib.parse.unquote(echo["xtb"]) == json.dumps(hdr, ensure_ascii=False, separators=(",", ":")),
              f"x-tb header intact ({echo['xtb'][:40]}...)")
        check(echo["key_seen"] is False, "the key header is not handed to commands")
        empty = d.run_async("return await window.__QUORVANTILE__.invoke('probe_echo', new Uint8Array(0),"
                            " {headers: {'x-tb': 'e'}});")
        check(empty["raw"] and empty["size"] == 0 and empty["xtb"] == "e", "an empty raw body is a raw call")
        # Bodies on each side of the reader's buffer edges (the first unannounced buffer, its
        # doublings, a length just past a large chunk) and of the size from which they go by
        # the bulk road arrive whole and unchanged.
        for size in (1, 16383, 16384, 16385, 65535, 65536, 65537, (8 << 20) + 1):
            echo = d.run_async(INVOKE_RAW, "probe_echo", size, {"n": size}, timeout=60)
            check(echo["raw"] and echo["size"] == size and echo["sha256"] == hashlib.sha256(pattern(size)).hexdigest(),
                  f"a raw body of {size} bytes arrives intact ({echo['size']})")
        # A view on part of a larger buffer sends its own bytes only, on either road.
        for size in (1000, 300000):
            echo = d.run_async("const all = new Uint8Array(args[0] + 300);"
                               " for (let i = 0; i < all.length; i++) all[i] = (i * 31 + 7) & 255;"
                               " return await window.__QUORVANTILE__.invoke('probe_echo', new DataView(all.buffer, 300, args[0]),"
                               " {headers: {'x-tb': 'v'}});", size)
            check(echo["raw"] and echo["size"] == size and
                  echo["sha256"] == hashlib.sha256(pattern(size + 300)[300:]).hexdigest(),
                  f"a view of {size} bytes inside a larger buffer sends just those ({echo['size']})")
        # Large bodies and bytes answers take the bulk road (nothing goes through the scheme but
        # the token), small ones the scheme; the module's function is the bridge's alone.
        roads = d.run_async("""
            const plain = window.fetch, seen = [];
            window.fetch = async (url, init) => {
              const r = await plain(url, init);
              seen.push([init.body === undefined ? 0 : (init.body.byteLength ?? init.body.length),
                         'x-qv-body' in init.headers, r.headers.get('x-qv-answer')]);
              return r;
            };
            try {
              const B = window.__QUORVANTILE__;
              await B.invoke('probe_echo', new Uint8Array(70000), {headers: {'x-tb': 'r'}});
              await B.invoke('probe_echo', new Uint8Array(1000), {headers: {'x-tb': 'r'}});
              await B.invoke('probe_bytes', {n: 70000});
              await B.invoke('probe_bytes', {n: 1000});
            } finally { window.fetch = plain; }
            return [seen, typeof window.__qvBulkSend];""")
        # Only the small raw body takes the scheme; the large body went ahead by the bulk road
        # and its call, like the JSON calls, by script message.
        check(roads[0] == [[1000, False, "json"]] and roads[1] == "undefined",
              f"the scheme for small raw bodies only, the module's function hidden ({roads})")
        unsent = d.run_async("try { await window.__QUORVANTILE__.invoke('probe_echo', {}, {headers: {'x-qv-body': '987654'}}); }"
                             " catch (e) { return e; } return 'answered';")
        check(unsent.startswith("The request body could not be read"), f"a body token never sent is refused ({unsent})")
        long_args = {"s": "é" * 40000, "n": list(range(3000))}
        echo = d.run_async("return await window.__QUORVANTILE__.invoke('probe_echo', args[0]);", long_args, timeout=60)
        check(echo["raw"] is False and echo["args"] == long_args, "JSON arguments of 100 KiB arrive unchanged")
        args = {"s": "ä\u2028\"\\/", "n": [1, 2.5, None, True], "o": {"k": "v"}}
        echo = d.run_async("return await window.__QUORVANTILE__.invoke('probe_echo', args[0]);", args)
        check(echo["raw"] is False and echo["args"] == args, "JSON arguments arrive unchanged")

        # Channels: every message once, in order, all before the answer; calls do not mix.
        r = d.run_async("""
            const B = window.__QUORVANTILE__;
            const a = new B.Channel(), b = new B.Channel(), got = {a: [], b: []};
            a.onmessage = m => got.a.push(m.i);
            b.onmessage = m => { got.b.push(m.i); if (m.i === 3) throw new Error('handler fault'); };
            const [x, y] = await Promise.all([B.invoke('probe_channel', {n: 3000, progress: a}),
                                              B.invoke('probe_channel', {n: 500, progress: b})]);
            return {x, y, a: got.a, b: got.b};""")
        check(r["x"] == 3000 and r["a"] == list(range(3000)), "3000 channel messages in order before the answer")
        check(r["y"] == 500 and r["b"] == list(range(500)), "a second channel at the same time, in order, "
                                                             "past a throwing handler")
        # Messages reach the page while their call still runs, not only with its answer; text
        # beyond plain ASCII arrives intact; one call after another, each call's few messages
        # arrive before its answer.
        r = d.run_async("""
            const B = window.__QUORVANTILE__, text = 'ü 名\\u2028\\'"\\\\/\\u0001', out = {};
            const a = new B.Channel(), seen = [];
            a.onmessage = m => seen.push(m);
            let answered = false;
            const call = B.invoke('probe_channel', {n: 5, hold: 1500, progress: a}).then(() => { answered = true; });
            const t0 = performance.now();
            while (seen.length < 5 && performance.now() - t0 < 1200) await new Promise(r => setTimeout(r, 10));
            out.early = [seen.length, answered];
            await call;
            const b = new B.Channel(), texts = [];
            b.onmessage = m => texts.push(m.i === texts.length && m.text === text);
            out.n = await B.invoke('probe_channel', {n: 300, text, progress: b});
            out.texts = texts.length === 300 && texts.every(x => x);
            out.each = 0;
            for (let k = 0; k < 50; k++) {
              const c = new B.Channel(), got = [];
              c.onmessage = m => got.push(m.i);
              await B.invoke('probe_channel', {n: 2, progress: c});
              if (got.join() === '0,1') out.each++;
            }
            return out;""", timeout=60)
        check(r["early"] == [5, False], f"messages arrive while their call runs ({r['early']})")
        check(r["n"] == 300 and r["texts"], "300 messages with text beyond ASCII arrive intact and in order")
        check(r["each"] == 50, f"50 calls in turn, each with its messages before its answer ({r['each']})")
        # Calls asked together go in one message and come back in one reply: each call still
        # gets its own answer of every kind, its channel's messages before it, and the reply
        # waits for the slowest.
        r = d.run_async("""
            const B = window.__QUORVANTILE__, got = [];
            const a = new B.Channel();
            a.onmessage = m => got.push(m.i);
            const t0 = performance.now();
            const ps = B.invokeMany([['probe_channel', {n: 200, progress: a}], ['probe_echo', {x: 'ü 名'}, {headers: {'X-Tb': 'm'}}],
                                     ['probe_bytes', {n: 70000}], ['probe_bytes', {n: 10}], ['nope_nope', {}],
                                     ['probe_channel', {n: 1, hold: 400, progress: new B.Channel()}],
                                     ['probe_echo', new Uint8Array(5)]]);
            const out = await Promise.all(ps.map(p => p.then(
              v => v instanceof ArrayBuffer ? ['bytes', v.byteLength, new Uint8Array(v)[v.byteLength - 1]] : ['ok', v],
              e => ['error', String(e)])));
            return {out, got: got.length === 200 && got.every((x, i) => x === i), took: performance.now() - t0};""")
        o = r["out"]
        check(r["got"] and o[0] == ["ok", 200], f"calls asked together: a channel's 200 messages before its answer ({o[0]})")
        check(o[1][0] == "ok" and o[1][1]["args"] == {"x": "ü 名"} and o[1][1]["xtb"] == "m" and not o[1][1]["key_seen"],
              f"calls asked together: JSON arguments and headers intact, no key ({o[1]})")
        check(o[2] == ["bytes", 70000, 69999 * 7 & 255] and o[3] == ["bytes", 10, 63],
              f"calls asked together: bytes answers by the bulk road ({o[2]}, {o[3]})")
        check(o[4] == ["error", "Command nope_nope not found"] and o[5] == ["ok", 1] and o[6][1]["size"] == 5,
              f"calls asked together: an error, a slow call and a raw body each their own ({o[4:]})")
        check(r["took"] >= 390, f"the reply waits for the slowest call ({r['took']:.0f} ms)")
        bad = d.run_async("try { await window.__QUORVANTILE__.invoke('probe_channel', {n: 1, progress: 'x'}); }"
                          " catch (e) { return e; }")
        check(bad.startswith("invalid args `progress` for command `probe_channel`"), f"a bad channel: {bad}")

        # Bytes answers arrive as an ArrayBuffer, on each side of the size from which they go by
        # the bulk road, and a large one; several at once each get their own.
        for n in (0, 65535, 65536, 300000, 40 << 20):
            b = d.run_async("const buf = await window.__QUORVANTILE__.invoke('probe_bytes', {n: args[0]});"
                            "const v = new Uint8Array(buf); let bad = 0;"
                            "for (let i = 0; i < v.length; i++) if (v[i] !== ((i * 7) & 255)) bad++;"
                            "return [buf instanceof ArrayBuffer, v.length, bad];", n, timeout=60)
            check(b == [True, n, 0], f"bytes answer of {n} {b}")
        # The same when a command holds its bytes in a memory file.
        for n in (1000, 65536, 3000000):
            b = d.run_async("const buf = await window.__QUORVANTILE__.invoke('probe_bytes', {n: args[0], file: true});"
                            "const v = new Uint8Array(buf); let bad = 0;"
                            "for (let i = 0; i < v.length; i++) if (v[i] !== ((i * 7) & 255)) bad++;"
                            "return [buf instanceof ArrayBuffer, v.length, bad];", n, timeout=60)
            check(b == [True, n, 0], f"bytes answer of {n} held in a memory file {b}")
        sizes = d.run_async("const B = window.__QUORVANTILE__, ns = [70000, 500000, 80000, 3000000];"
                            "const got = await Promise.all(ns.map(n => B.invoke('probe_bytes', {n})));"
                            "return got.map(b => [b.byteLength, new Uint8Array(b)[b.byteLength - 1]]);")
        check(sizes == [[n, (n - 1) * 7 & 255] for n in (70000, 500000, 80000, 3000000)],
              f"bytes answers at the same time each reach their own call ({sizes})")

        # The minimum inner size holds when the window is made smaller.
        try:
            d.cmd("POST", "/window/rect", {"width": 400, "height": 300})
        except wd.WebDriverError:
            pass
        def inner():
            return d.script("return [window.innerWidth, window.innerHeight];")
        # The window manager answers the resize when it likes: wait for the size to change.
        small = inner()
        if small == [1360, 860]:
            wait_until(lambda: inner() != [1360, 860], 3)
            small = inner()
        check(small[0] >= 760 and small[1] >= 480, f"no smaller than 760 x 480 ({small})")
        try:
            d.cmd("POST", "/window/rect", {"width": 1360, "height": 860, "x": 280, "y": 110})
        except wd.WebDriverError:
            pass
        wait_until(lambda: inner() == [1360, 860], 5)

        # (Before any second window covers this one.) Files dragged in from another program reach a subscribed page, with their paths.
        d.script("window.__drops = []; window.__QUORVANTILE__.window.onDragDrop(e => window.__drops.push(e));")
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")
        subprocess.run(["/usr/bin/python3", src, "900", "500", "/tmp/a b.txt", "/tmp/ü"], timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        drops = d.script("return window.__drops;")
        kinds = [e["type"] for e in drops]
        last = drops[-1] if drops else {}
        check("over" in kinds and kinds[-1] == "drop" and "leave" not in kinds and last.get("paths") == ["/tmp/a b.txt", "/tmp/ü"]
              and last.get("position") == {"x": 900 - 280, "y": 500 - 110},
              f"a native drop from another program is reported ({len(kinds)} events, {last})")

        # The window caller opens further windows once per label.
        check(page_call(d, "probe_open", {"label": "win-probe"}) == ("ok", None), "open_window makes win-probe")
        check(page_call(d, "probe_open", {"label": "win-probe"}) ==
              ("err", "a window with label `win-probe` already exists"), "open_window refuses a second win-probe")

        # Shell operations granted by the configuration.
        z = d.run_async("const B = window.__QUORVANTILE__; const w0 = window.innerWidth;"
                        "await B.window.setZoom(2);"
                        "for (let i = 0; i < 100 && window.innerWidth === w0; i++) await new Promise(r => setTimeout(r, 20));"
                        "const w1 = window.innerWidth; await B.window.setZoom(1); return [w0, w1];")
        check(abs(z[0] / 2 - z[1]) <= 2, f"zoom 2 halves the CSS width ({z})")
        check(page_call(d, "plugin:webview.set_zoom", {"factor": 0})[0] == "err", "zoom 0 refused")
        check(page_call(d, "plugin:window.fly", {}) == ("err", "Shell operation window.fly not found"),
              "unknown shell operation")
        check(d.run_async("await window.__QUORVANTILE__.window.setTitle('Probe'); "
                          "const off = await window.__QUORVANTILE__.window.onDragDrop(() => {});"
                          "off(); return window.__QUORVANTILE__.window.label;") == "main",
              "title, drop subscription and label")
        check(d.script("return window.__QUORVANTILE__.convertFileSrc('/tmp/a b/ü.png');") ==
              "asset://localhost/tmp/a%20b/%C3%BC.png", "convertFileSrc")
        pic = os.path.join(TMP, "a b.svg")
        with open(pic, "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg" width="7" height="5"/>')
        size = d.run_async("const img = new Image(); img.src = window.__QUORVANTILE__.convertFileSrc(args[0]);"
                           "await img.decode(); return [img.naturalWidth, img.naturalHeight];", pic)
        check(size == [7, 5], f"a local picture loads through the asset scheme ({size})")

        # A page of our origin loads module scripts as the real bundle does; inline scripts are
        # blocked by the policy; the bridge is there too.
        d.cmd("POST", "/url", {"url": "qv://localhost/probe.html"})
        d.wait_for_bridge()
        def module_state():
            return d.script("return [window.__probeModule || null, window.__inlineRan === true];")
        wait_until(lambda: module_state()[0], 5)
        got = module_state()
        check(got == ["loaded", False], f"module scripts load, inline scripts are blocked ({got})")
    finally:
        d.quit()


def wait_for_state(pred, seconds=15):
    """The saved states once a file under the configuration folder satisfies pred."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        for sub in os.listdir(CONFIG):
            path = os.path.join(CONFIG, sub, ".window-state.json")
            try:
                with open(path) as f:
                    states = json.load(f)
                if pred(states):
                    return path, states
            except (OSError, ValueError):
                pass
        time.sleep(0.1)
    return None, None


def phase_window_state():
    # First start: centred at the configured size; closing the last window saves it.
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        geo = d.script("return [window.screenX, window.screenY, window.innerWidth, window.innerHeight];")
        check(geo == [280, 110, 1360, 860], f"first start: 1360 x 860 centred ({geo})")
        d.script("localStorage.setItem('tarnwickbole.smoke', 'kept');")
        d.close_window()
        path, states = wait_for_state(lambda s: "main" in s)
        main = (states or {}).get("main", {})
        check([main.get(k) for k in ("x", "y", "width", "height", "maximized", "visible", "decorated",
                                     "fullscreen")] == [280, 110, 1360, 860, False, True, True, False],
              f"closing the last window saves every aspect of its state ({main})")
    finally:
        d.quit()
    if not path:
        return
    # A geometry saved on a monitor that is gone comes back centred on a present one, shown.
    with open(path, "w") as f:
        json.dump({"main": {"x": 5000, "y": 100, "width": 1000, "height": 700, "visible": False}}, f)
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        geo = d.script("return [window.screenX, window.screenY, window.innerWidth, window.innerHeight,"
                       " document.visibilityState];")
        check(geo == [460, 190, 1000, 700, "visible"],
              f"saved geometry on a missing monitor is centred on a present one and shown ({geo})")
        kept = d.script("return localStorage.getItem('tarnwickbole.smoke');")
        check(kept == "kept", f"the page's local storage persists across runs ({kept})")
        d.close_window()
        path, states = wait_for_state(lambda s: s.get("main", {}).get("x") == 460)
        main = (states or {}).get("main", {})
        check([main.get(k) for k in ("x", "y", "width", "height", "visible")] == [460, 190, 1000, 700, True],
              f"the restored state is saved again ({main})")
    finally:
        d.quit()


def check_webkit_preload(pid):
    # A plain start names the libraries WebKit's processes bind to most in their LD_PRELOAD, so
    # that their look-ups end early: WebKit's own libraries only, nothing more to load.
    kids = children(pid)
    for kid in kids:
        if comm(kid) != "WebKitWebProces":
            continue
        try:
            with open(f"/proc/{kid}/environ", "rb") as f:
                env = dict(v.split("=", 1) for v in f.read().decode(errors="replace").split("\0") if "=" in v)
            exe = os.readlink(f"/proc/{kid}/exe")
        except OSError:
            continue
        names = env.get("LD_PRELOAD", "").split()
        deps = subprocess.run(["ldd", exe], capture_output=True, text=True).stdout
        loaded = {line.split()[0] for line in deps.splitlines() if "=>" in line}
        check(bool(names) and set(names) <= loaded,
              f"the web process starts with WebKit's own libraries named first ({names[:3]}, "
              f"beyond its own: {sorted(set(names) - loaded)})")
        return
    check(False, f"the plain start has a web process among its children ({kids})")


def phase_signal():
    # Started plainly (no automation): the main window comes up by itself; SIGTERM ends the
    # loop like closing the last window, the states are saved and the exit status is 0.
    for sub in os.listdir(CONFIG):
        try:
            os.unlink(os.path.join(CONFIG, sub, ".window-state.json"))
        except OSError:
            pass
    def sized_windows():
        # Named top-level windows of a real size: GTK's 10 x 10 client leader, made when the
        # display is opened, comes long before the main window and the signal handlers.
        tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=10).stdout
        found = set()
        for line in tree.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) ".*?\s(\d+)x(\d+)[+-]', line)
            if m and int(m.group(2)) >= 100 and int(m.group(3)) >= 100:
                found.add(m.group(1))
        return found

    before = sized_windows()
    app = subprocess.Popen([APP], )

    def window_up():
        # A new top-level window on the display: the main window is up (or the start failed).
        return app.poll() is not None or bool(sized_windows() - before)

    try:
        wait_until(window_up, 20)
        check(app.poll() is None, "the application keeps running with its main window")
        check_webkit_preload(app.pid)
        app.send_signal(15)
        rc = app.wait(20)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait(5)
    check(rc == 0, f"SIGTERM ends the application with status 0 ({rc})")
    path, states = wait_for_state(lambda s: "main" in s, seconds=2)
    main = (states or {}).get("main", {})
    check([main.get(k) for k in ("width", "height", "visible")] == [1360, 860, True],
          f"the window state is saved on SIGTERM ({main})")


for phase in (phase_real, phase_probe, phase_window_state, phase_signal):
    try:
        phase()
    except Exception as e:  # a phase that breaks is a failure, the others still run
        check(False, f"{phase.__name__} raised {type(e).__name__}: {e}")

print(f"{len(failures)} failed", flush=True)
sys.exit(1 if failures else 0)
