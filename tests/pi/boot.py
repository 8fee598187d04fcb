#!/usr/bin/env python3
"""Boots the emulated Raspberry Pi 3 once and records what line 26 did, as
seen from outside the machine (see tests/pi/run).

    boot.py --kernel VMLINUZ --dtb DTB --initrd INITRAMFS --messages FILE
            [--append ARGS] [--timeout S] OUT_DIR

QEMU's raspi3b starts stopped (-S). Over the qtest socket the host then
intercepts the GPIO controller's outputs (irq_intercept_out), so that every
level change of a pin driven as an output is written to the qtest log with
QEMU's host timestamp ("[S +SEC.USEC] IRQ raise 26"); only then does QMP's
"cont" start the CPU, so no edge can come before the record. The guest's
console (the mini UART, ttyS1, the second -serial) goes to OUT_DIR/console.log.
The main run repeats its round of messages (tests/pi/init); once every 0 bit
of every code of FILE has read as a sure 0 (judge.py), the host types
"enough" on the console and the guest goes on to its other runs.
Once the guest prints its end line, the controller's function-select register
for pins 20-29 (GPFSEL2) and its level register (GPLEV0) are read over qtest,
and QMP's "quit" ends QEMU (it does not exit when the guest powers off).

OUT_DIR gets: console.log, qtest.log, registers (GPFSEL2=0x... GPLEV0=0x...),
timing (host seconds from "cont" to the guest's first and last line).
Exit status: 0 the guest finished, 1 it did not within the timeout.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from judge import PHASES, read_edges, unseen_zeros  # noqa: E402  (it puts tests/kernel on the path)
from check import expected_codes  # noqa: E402

GPIO_BASE = 0x3F200000          # the BCM2837's GPIO controller, as the ARM sees it
GPFSEL2 = GPIO_BASE + 0x08      # function select, pins 20-29 (3 bits each)
GPLEV0 = GPIO_BASE + 0x34       # pin levels, pins 0-31
END = "TAVO-PI-END"


def connect(path: str, deadline: float) -> socket.socket:
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class Qtest:
    """The qtest socket: commands get their "OK ..." answers; the "IRQ" lines
    that arrive in between are read and dropped (the log keeps them), so that
    QEMU never waits on a full socket."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.answers: list[str] = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self.cond:
                    self.answers.append("EOF")
                    self.cond.notify_all()
                return
            buf += data
            *lines, buf = buf.split(b"\n")
            with self.cond:
                for raw in lines:
                    line = raw.decode(errors="replace")
                    if not line.startswith("IRQ"):
                        self.answers.append(line)
                self.cond.notify_all()

    def command(self, text: str, timeout: float = 10) -> str:
        with self.cond:
            self.answers.clear()
            self.sock.sendall(text.encode() + b"\n")
            if not self.cond.wait_for(lambda: self.answers, timeout):
                raise TimeoutError(f"qtest: no answer to {text!r}")
            answer = self.answers.pop(0)
        if not answer.startswith("OK"):
            raise RuntimeError(f"qtest: {text!r} answered {answer!r}")
        return answer


def qmp(sock: socket.socket, command: str) -> None:
    f = sock.makefile("rwb")
    if command == "qmp_capabilities":
        f.readline()  # the greeting
    f.write(json.dumps({"execute": command}).encode() + b"\n")
    f.flush()
    while True:
        line = f.readline()
        if not line:
            if command == "quit":
                return
            raise RuntimeError(f"QMP closed before answering {command}")
        reply = json.loads(line)
        if "return" in reply:
            return
        if "error" in reply:
            raise RuntimeError(f"QMP {command}: {reply['error']}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dtb", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--messages", required=True)
    ap.add_argument("--append", default="")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("out")
    a = ap.parse_args()

    out = os.path.abspath(a.out)
    os.makedirs(out, exist_ok=True)
    with open(a.messages, encoding="utf-8") as fh:
        per_round = expected_codes(fh.read())
    console = os.path.join(out, "console.log")
    qlog = os.path.join(out, "qtest.log")
    qsock, msock, csock = (os.path.join(out, f"{n}.sock") for n in ("qtest", "qmp", "console"))
    for f in (console, qsock, msock, csock):
        if os.path.exists(f):
            os.unlink(f)
    cmd = ["qemu-system-aarch64", "-M", "raspi3b", "-accel", "tcg,thread=single",
           "-kernel", a.kernel, "-dtb", a.dtb, "-initrd", a.initrd,
           "-append", f"console=ttyS1 rdinit=/init {a.append}".strip(),
           "-display", "none", "-nodefaults", "-no-reboot", "-S",
           "-chardev", f"socket,id=console,path={csock},server=on,wait=off,logfile={console}",
           "-serial", "null", "-serial", "chardev:console",
           "-qtest", f"unix:{qsock},server=on,wait=off",
           "-qtest-log", qlog,
           "-qmp", f"unix:{msock},server=on,wait=off"]
    with open(os.path.join(out, "qemu.log"), "wb") as log:
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    finished = False
    try:
        deadline = time.monotonic() + 30
        qt = Qtest(connect(qsock, deadline))
        qt.command("irq_intercept_out /machine/soc/peripherals/gpio")
        con = connect(csock, deadline)
        threading.Thread(target=lambda: all(iter(lambda: con.recv(65536), b"")), daemon=True).start()
        m = connect(msock, deadline)
        qmp(m, "qmp_capabilities")
        start = time.monotonic()
        qmp(m, "cont")
        first = None
        enough = False
        typed = 0.0
        round_edges = len(per_round) * PHASES
        deadline = start + a.timeout
        while time.monotonic() < deadline and qemu.poll() is None:
            time.sleep(0.1)
            try:
                with open(console, "rb") as fh:
                    text = fh.read()
            except FileNotFoundError:
                continue
            if first is None and b"tavo-pi:" in text:
                first = time.monotonic() - start
            if END.encode() in text:
                finished = True
                break
            if b"run: main" in text and b"run: cut" not in text:
                if not enough:
                    with open(qlog, encoding="utf-8", errors="replace") as fh:
                        edges = read_edges(fh.read())
                    rounds = len(edges) // round_edges
                    enough = bool(rounds) and not unseen_zeros(edges[:rounds * round_edges], per_round)
                if enough and time.monotonic() >= typed + 0.5:
                    con.sendall(b"enough\n")
                    typed = time.monotonic()
        ran = time.monotonic() - start
        if finished:
            regs = {name: int(qt.command(f"readl {addr:#x}").split()[1], 16)
                    for name, addr in (("GPFSEL2", GPFSEL2), ("GPLEV0", GPLEV0))}
            with open(os.path.join(out, "registers"), "w") as fh:
                fh.write(" ".join(f"{k}={v:#010x}" for k, v in regs.items()) + "\n")
        with open(os.path.join(out, "timing"), "w") as fh:
            fh.write(f"user space after {first if first is not None else -1:.1f} s, "
                     f"the guest's end after {ran:.1f} s (host time from cont)\n")
        try:
            qmp(m, "quit")
        except (OSError, RuntimeError):
            pass
    finally:
        try:
            qemu.wait(timeout=10)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
    return 0 if finished else 1


if __name__ == "__main__":
    sys.exit(main())
