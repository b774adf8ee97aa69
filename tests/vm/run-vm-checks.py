#!/usr/bin/python3
"""relayctl through the kernel's own USB-serial driver, in a virtual machine;
then relayctl serve as the package's systemd unit runs it, under systemd in
the same guest (guest/service-checks.sh).

QEMU (software emulation, no KVM needed) boots Debian's kernel with an
initramfs (make-image.sh); its emulated FTDI USB-serial adapter carries the
bytes to relayboard-sim on a pseudo-terminal of this machine, and in the
guest the board is /dev/ttyUSB0. The checks themselves run in the guest
(guest/checks.sh); this side serves them over a second guest serial port,
one request per line:

  sync board                    -> "done BYTES": what the board received since
                                   the last such request (\\xNN for a byte
                                   that is not printable ASCII)
  sync unplug / sync replug     -> the adapter is pulled / put back (QMP
                                   device_del / device_add on the same USB port)
  sync unplug-after-command     -> pulled as soon as the board has received a
                                   new whole command
  ok NAME / fail NAME: WHY      one check's result
  end                           the checks are over

Exit status: 0 when every check passed and the guest reached its end; 1
otherwise; 77 (skipped) where QEMU cannot run at all. QEMU and the board are
stopped by PID whatever happens, and the whole session has a time limit.

usage: run-vm-checks.py RELAYCTL SIM IMAGE_DIR [--panel RELAYPANEL] [--keep DIR]
  RELAYCTL   the relayctl program to check; SIM the relayboard-sim program;
  IMAGE_DIR  where the kernel is kept between runs and the initramfs made;
  --panel    the panel too (run in the guest on Qt's offscreen platform);
  --keep DIR keeps the session's files (console, board log) in DIR
Environment: RELAYPANEL_VM_BOARD_OPTIONS adds options to the board
(for instance --silent, to see the checks fail with their cause put back).
"""

import argparse
import ctypes
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SESSION_LIMIT_S = 480      # the whole session: image, boot and every check
BOOT_LIMIT_S = 180         # from QEMU's start to the guest's first line (software emulation on a busy machine)
QMP_LIMIT_S = 10           # one QMP command and the event it waits for
USB_PORT = "1"             # the board always returns to the same USB port
DEVICE_ARGS = {"driver": "usb-serial", "id": "board", "chardev": "board",
               "bus": "xhci.0", "port": USB_PORT}

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Our children end with us, even when we are killed outright."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def log(text):
    print(f"vm-checks: {text}", flush=True)


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())

    def passed(self):
        return self.left() == 0.0


class LineReader:
    """Lines from a FIFO that QEMU writes, each read with a deadline."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.buffer = b""

    def line(self, deadline):
        while b"\n" not in self.buffer:
            wait = min(deadline.left(), 0.5)
            if deadline.passed():
                return None
            ready, _, _ = select.select([self.fd], [], [], wait)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except BlockingIOError:
                    continue
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8", "replace").rstrip("\r")


class Qmp:
    """QEMU's machine protocol over a pair of FIFOs."""

    def __init__(self, base):
        self.reader = LineReader(base + ".out")
        self.writer = os.open(base + ".in", os.O_RDWR)
        self.events = []

    def _message(self, deadline):
        while True:
            line = self.reader.line(deadline)
            if line is None:
                raise TimeoutError("QMP gave no answer in time")
            if line.strip():
                return json.loads(line)

    def start(self):
        deadline = Deadline(QMP_LIMIT_S)
        greeting = self._message(deadline)
        if "QMP" not in greeting:
            raise RuntimeError(f"QMP greeting expected, got {greeting}")
        self.execute("qmp_capabilities")

    def execute(self, command, arguments=None):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        os.write(self.writer, (json.dumps(request) + "\n").encode())
        deadline = Deadline(QMP_LIMIT_S)
        while True:
            message = self._message(deadline)
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                raise RuntimeError(f"QMP {command}: {message['error'].get('desc')}")
            elif "return" in message:
                return message["return"]

    def wait_event(self, name, device_id):
        deadline = Deadline(QMP_LIMIT_S)
        while True:
            for event in self.events:
                if event["event"] == name and event.get("data", {}).get("device") == device_id:
                    self.events.remove(event)
                    return
            self.events.append(self._message(deadline))


class BoardLog:
    """The bytes the simulated board received, from its --log file."""

    LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3}((?: [0-9a-f]{2})+)  \| ")

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def all_bytes(self):
        received = bytearray()
        try:
            with open(self.path, encoding="utf-8", errors="replace") as file:
                for line in file:
                    match = self.LINE.match(line)
                    if match:
                        received += bytes(int(h, 16) for h in match.group(1).split())
        except FileNotFoundError:
            pass
        return bytes(received)

    def new_bytes(self):
        received = self.all_bytes()
        fresh, self.seen = received[self.seen:], len(received)
        return fresh

    def wait_for_command(self, after, deadline):
        """Until the board has received a whole command ("//") beyond the
        first `after` bytes; the number of bytes received then, or None."""
        while not deadline.passed():
            received = self.all_bytes()
            if b"//" in received[after:]:
                return len(received)
            time.sleep(0.002)
        return None


def cut_between_commands(qmp, board_log):
    """Pulls the adapter once the board has received a new whole command,
    at a moment when it holds no part of the next one. The guest is paused
    while the board's bytes are looked at, so nothing moves between the look
    and the pull; a command that is on its way inside the guest then is lost
    with the adapter, as on a real cable. False when no command came."""
    deadline = Deadline(10)
    after = board_log.seen
    while True:
        seen = board_log.wait_for_command(after, deadline)
        if seen is None:
            return False
        qmp.execute("stop")
        received = board_log.all_bytes()
        if received.endswith(b"//"):
            break
        qmp.execute("cont")  # part of a command is on the line: the next one
        after = len(received)
    qmp.execute("device_del", {"id": DEVICE_ARGS["id"]})
    qmp.wait_event("DEVICE_DELETED", DEVICE_ARGS["id"])
    qmp.execute("cont")
    return True


def shown(data):
    return "".join(chr(b) if 0x20 < b < 0x7f and b != 0x5c else f"\\x{b:02x}" for b in data)


def make_fifo_pair(base):
    for end in (".in", ".out"):
        os.mkfifo(base + end, 0o600)


def run(relayctl, sim, image, panel, work):
    session = Deadline(SESSION_LIMIT_S)
    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        log("skipped: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)")
        return 77
    probe = subprocess.run([qemu, "-machine", "none", "-display", "none", "-nodefaults",
                            "-S", "-qmp", "stdio"], input=b'{"execute":"qmp_capabilities"}\n'
                           b'{"execute":"quit"}\n', capture_output=True, timeout=30)
    if probe.returncode != 0:
        log("skipped: QEMU cannot run here: " + probe.stderr.decode(errors="replace").strip())
        return 77

    started = time.monotonic()
    made = subprocess.run(["bash", os.path.join(HERE, "make-image.sh"), relayctl,
                           os.path.join(HERE, "guest"), image] + ([panel] if panel else []),
                          timeout=session.left())
    if made.returncode != 0:
        log("the guest's image could not be made (above)")
        return 1
    log(f"image ready in {time.monotonic() - started:.1f} s")

    children = []
    try:
        board_link = os.path.join(work, "board")
        board_log = BoardLog(os.path.join(work, "board.log"))
        board_options = shlex.split(os.environ.get("RELAYPANEL_VM_BOARD_OPTIONS", ""))
        # The board ends when its standard input closes: with us, at the latest.
        board = subprocess.Popen([sim, "--link", board_link, "--log", board_log.path,
                                  "--state", "0000", *board_options],
                                 stdin=subprocess.PIPE, stdout=open(os.path.join(work, "board.out"), "w"),
                                 stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        children.append(board)
        wait = Deadline(10)
        while not os.path.islink(board_link):
            if board.poll() is not None or wait.passed():
                raise RuntimeError("the simulated board did not start")
            time.sleep(0.01)
        board_tty = os.path.realpath(board_link)

        results = os.path.join(work, "results")
        qmp_base = os.path.join(work, "qmp")
        make_fifo_pair(results)
        make_fifo_pair(qmp_base)
        console = os.path.join(work, "console.log")
        device = ",".join(f"{k}={v}" for k, v in DEVICE_ARGS.items())
        command = [qemu, "-nodefaults", "-display", "none", "-no-reboot",
                   "-machine", "q35", "-accel", "tcg", "-m", "768",
                   "-kernel", os.path.join(image, "kernel", "vmlinux"),
                   "-initrd", os.path.join(image, "initramfs.cpio"),
                   "-append", "console=ttyS0 quiet panic=-1",
                   "-serial", "file:" + console,
                   "-chardev", "pipe,id=results,path=" + results,
                   "-serial", "chardev:results",
                   "-chardev", "pipe,id=qmp,path=" + qmp_base,
                   "-mon", "chardev=qmp,mode=control",
                   "-device", "qemu-xhci,id=xhci",
                   # Only the board's own pseudo-terminal, never a device of this machine.
                   "-chardev", "serial,id=board,path=" + board_tty,
                   "-device", device]
        started = time.monotonic()
        vm = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, "qemu.out"), "w"),
                              stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        children.append(vm)
        # QEMU opens the FIFOs read-write, so ours never block; it must have
        # them before we open ours.
        wait = Deadline(10)
        qmp = None
        while qmp is None:
            try:
                qmp = Qmp(qmp_base)
            except OSError:
                if vm.poll() is not None or wait.passed():
                    raise RuntimeError("QEMU did not start: see " + os.path.join(work, "qemu.out"))
                time.sleep(0.05)
        qmp.start()
        guest_out = LineReader(results + ".out")
        guest_in = os.open(results + ".in", os.O_RDWR)

        def answer(text):
            os.write(guest_in, (text + "\n").encode())

        passed, failed, ended = [], [], False
        first = True
        while not ended:
            limit = min(session.left(), BOOT_LIMIT_S) if first else session.left()
            line = guest_out.line(Deadline(limit))
            if line is None:
                failed.append("the guest stopped answering" if not first else "the guest did not boot")
                break
            if first:
                log(f"guest up in {time.monotonic() - started:.1f} s")
                first = False
            if line.startswith("ok "):
                passed.append(line[3:])
                log(line)
            elif line.startswith("fail "):
                failed.append(line[5:])
                log(line)
            elif line.startswith("info "):
                log(line[5:])
            elif line == "sync board":
                answer("done " + shown(board_log.new_bytes()))
            elif line == "sync unplug":
                qmp.execute("device_del", {"id": DEVICE_ARGS["id"]})
                qmp.wait_event("DEVICE_DELETED", DEVICE_ARGS["id"])
                answer("done")
            elif line == "sync unplug-after-command":
                answer("done" if cut_between_commands(qmp, board_log) else "done no-command")
            elif line == "sync replug":
                qmp.execute("device_add", dict(DEVICE_ARGS))
                answer("done")
            elif line == "end":
                ended = True
            elif line.strip():
                log("guest: " + line)
        log(f"session {time.monotonic() - started:.1f} s; {len(passed)} passed, {len(failed)} failed")
        try:
            vm.wait(timeout=min(10, session.left()))
        except subprocess.TimeoutExpired:
            pass
        if failed or not ended:
            with open(console, errors="replace") as text:
                log("the guest's console, last lines:\n" + "".join(text.readlines()[-30:]))
            for name in failed:
                log("FAILED " + name)
            return 1
        return 0
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser(usage=next(
        p for p in __doc__.split("\n\n") if p.startswith("usage:")))
    parser.add_argument("relayctl")
    parser.add_argument("sim")
    parser.add_argument("image")
    parser.add_argument("--panel")
    parser.add_argument("--keep")
    options = parser.parse_args()
    work = options.keep or tempfile.mkdtemp(prefix="relaypanel-vm.")
    os.makedirs(work, exist_ok=True)
    try:
        return run(os.path.abspath(options.relayctl), os.path.abspath(options.sim),
                   os.path.abspath(options.image),
                   os.path.abspath(options.panel) if options.panel else None, work)
    finally:
        if options.keep is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
