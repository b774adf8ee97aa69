"""What the web tests share: named checks, bounded waits, a free loopback
port, and a users file with an admin and a viewer (both with the password
"pw", as yescrypt makes it)."""
import os
import socket
import time

failures = []

ADMIN = "Basic YWRtaW46cHc="  # admin:pw
VIEWER = "Basic a2lvc2s6cHc="  # kiosk:pw
_PW = "$y$j9T$abcdefghijklmnopqrstu.$wMgPjppPh0voO6ZUkA63VocGA4VzpDC9TrKArBfq7UC"


def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_until(condition, seconds):
    """True once condition() holds, checked every 20 ms for at most `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return bool(condition())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_users(folder):
    """The users file of admin and kiosk (a viewer), mode 0600; its path."""
    users = os.path.join(folder, "users")
    with open(users, "w") as f:
        f.write("admin:%s:admin\nkiosk:%s:viewer\n" % (_PW, _PW))
    os.chmod(users, 0o600)
    return users
