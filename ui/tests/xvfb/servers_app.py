"""A server connection in the real executable under Xvfb (WebKitWebDriver): a throwaway sshd on
127.0.0.1 with key login, the server form through Ctrl+F and Insert, the host-key question
answered by Enter, the server's folder listed in the panel, and Disconnect. Screenshots go
to $QV_SHOTS."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_run import APP, HOME, SHOTS, TMP, check, finish  # noqa: E402
from pagewd import names, press, shot, text, type_text, wait_for, wait_names, wd  # noqa: E402
from sshd import start_sshd  # noqa: E402


def fill(d, name, value):
    d.script("const el = document.querySelector(`.dialog [name=\"${arguments[0]}\"]`);"
             "el.value = arguments[1]; el.dispatchEvent(new Event('input', {bubbles: true}));", name, value)


def main():
    if not os.path.exists("/usr/sbin/sshd"):
        raise SystemExit("sshd is missing: install openssh-server (scripts/packages/remote.txt)")
    srv = os.path.join(HOME, "srv")
    os.makedirs(os.path.join(srv, "inner"))
    with open(os.path.join(srv, "on-the-server.txt"), "w") as f:
        f.write("hello\n")
    proc, port, key = start_sshd(os.path.join(TMP, "sshd"))
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        check(bool(wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)), "the page boots")
        press(d, "Control+f")
        check(bool(wait_for(d, "document.querySelector('.dialog .pick-list') !== null")), "Ctrl+F opens the server list")
        press(d, "Insert")
        check(bool(wait_for(d, "document.querySelector('.dialog [name=\"proto\"]') !== null")), "Insert opens the server form")
        fill(d, "host", "127.0.0.1")
        fill(d, "port", str(port))
        fill(d, "user", user)
        fill(d, "path", srv)
        fill(d, "keyFile", key)
        shot(d, SHOTS, "servers-01-form")
        d.script("document.querySelector('.dialog .btn.primary').click();")
        asked = wait_for(d, "document.querySelector('.dialog')?.textContent?.includes('First connection to 127.0.0.1')", 15)
        check(bool(asked), "the first connection asks about the host key")
        shot(d, SHOTS, "servers-02-hostkey")
        press(d, "Enter")
        check(wait_names(d, ["..", "inner", "on-the-server.txt"], seconds=15), f"the server's folder is listed ({names(d)})")
        path = text(d, ".panel.left .panel-path")
        check(path.startswith(f"sftp://{user}@127.0.0.1:{port}"), f"the panel names the server ({path})")
        shot(d, SHOTS, "servers-03-listed")
        press(d, "Control+k")
        wait_for(d, "document.querySelector('.dialog input') !== null")
        type_text(d, "Disconnect")
        press(d, "Enter")
        gone = wait_for(d, "!document.querySelector('.panel.left .panel-path').textContent.includes('sftp://')", 10)
        check(bool(gone), "Disconnect takes the panel home")
    finally:
        d.quit()
        proc.terminate()
        proc.wait()
    finish()


main()
