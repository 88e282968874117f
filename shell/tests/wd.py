"""A small W3C WebDriver client for WebKitWebDriver driving our own executable.

Every wait is bounded: HTTP calls time out, script calls carry a script timeout, and the
driver process is killed when the session ends or the test fails.
"""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def _mark_page_lost():
    """Tells run_under_xvfb.sh that WebKit dropped the page under the driver, so the run
    may go once more; a failure for any other reason leaves no mark."""
    mark = os.environ.get("QV_PAGE_LOST_MARK")
    if mark:
        with open(mark, "w") as f:
            f.write("page crash or hang\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, binary, args=("--automation",), log=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = log or open(os.devnull, "w")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.session = None
        deadline = time.time() + 15
        while True:
            try:
                self._http("GET", "/status", timeout=2)
                break
            except Exception:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.quit()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self._http("POST", "/session", caps, timeout=60)
        self.session = value["sessionId"]
        self.cmd("POST", "/timeouts", {"script": 30000, "pageLoad": 30000})

    def _http(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            detail = e.read()
            if b"page crash or hang" in detail:
                _mark_page_lost()
            raise WebDriverError(f"{method} {path}: {e.code} {detail[:500]!r}") from None
        return payload.get("value")

    def cmd(self, method, path, body=None, timeout=60):
        return self._http(method, f"/session/{self.session}{path}", body, timeout)

    def script(self, body, *args):
        return self.cmd("POST", "/execute/sync", {"script": body, "args": list(args)})

    def run_async(self, body, *args, timeout=40):
        """Runs an async function body in the page; returns its value or raises its rejection."""
        wrapper = ("const done = arguments[arguments.length - 1];"
                   "const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);"
                   "(async function () {" + body + "}).apply(null, args).then("
                   "function (v) { done({ok: v === undefined ? null : v}); },"
                   "function (e) { done({err: typeof e === 'string' ? e : String(e && e.message || e),"
                   " kind: typeof e}); });")
        r = self.cmd("POST", "/execute/async", {"script": wrapper, "args": list(args)}, timeout=timeout)
        if "err" in r:
            raise PageRejection(r["err"], r.get("kind"))
        return r["ok"]

    def wait_for_bridge(self, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                if self.script("return document.readyState === 'complete' && "
                               "typeof window.__QUORVANTILE__ === 'object';"):
                    return
            except WebDriverError:
                pass
            time.sleep(0.1)
        raise WebDriverError("the page and its bridge did not come up")

    def close_window(self):
        try:
            self.cmd("DELETE", "/window", timeout=20)
        except Exception:
            pass

    def quit(self):
        if self.session:
            try:
                self._http("DELETE", f"/session/{self.session}", timeout=20)
            except Exception:
                pass
            self.session = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class PageRejection(Exception):
    def __init__(self, text, kind):
        super().__init__(text)
        self.text = text
        self.kind = kind
