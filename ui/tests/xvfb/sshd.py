"""A throwaway sshd on 127.0.0.1 with key login, for the checks and benchmarks of the page's
server connections in the real executable."""
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(folder):
    """Starts sshd with fresh host and client keys in `folder` (made here); answers the process,
    its port and the client key's path."""
    os.makedirs(folder)
    os.makedirs("/run/sshd", exist_ok=True)
    for key in ("host", "client"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, key)], check=True)
    with open(os.path.join(folder, "client.pub")) as src, open(os.path.join(folder, "authorized_keys"), "w") as dst:
        dst.write(src.read())
    port = free_port()
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "ListenAddress 127.0.0.1", f"Port {port}", "HostKey " + os.path.join(folder, "host"), "PidFile none",
            "AuthorizedKeysFile " + os.path.join(folder, "authorized_keys"), "StrictModes no", "UsePAM no",
            "PermitRootLogin yes", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "Subsystem sftp internal-sftp", ""]))
    log = open(os.path.join(folder, "sshd.log"), "w+")
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    for _ in range(500):
        log.seek(0)
        if "Server listening" in log.read():
            return proc, port, os.path.join(folder, "client")
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    log.seek(0)
    raise SystemExit("sshd did not start: " + log.read())
