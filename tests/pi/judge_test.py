#!/usr/bin/env python3
"""The Pi test's judge against hand-made boots (run by tests/pi/run first).

Each case builds the files a boot leaves (the qtest log of line 26, the
console with the guest's records, the registers) for a good run, changes
one thing, and checks judge.py's exit status: 0 passed, 1 failed, 3 a 0 bit
not yet read as a sure 0 (another boot may tell).
"""

from __future__ import annotations

import base64
import io
import os
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Two codes from the README's table and one /tavo/amp/code value.
MESSAGES = "/tavo/amp/vol/up => 1a2\n/tavo/amp/power/on => 1af\n/tavo/amp/code i 1057 => 421\n"
ROUND = ["1a2", "1af", "421"]
OVERHEAD = 300  # µs each phase lasts over its nominal length, as under emulation
CHIPS = ("gpiochip1: GPIOs 450-457, parent: platform/soc:firmware:gpio, raspberrypi-exp-gpio, can sleep:\n"
         "gpiochip0: GPIOs 458-511, parent: platform/3f200000.gpio, pinctrl-bcm2835:\n")
HELD = CHIPS + " gpio-484 (GPIO26              |tavo-amp            ) out lo \n"
PIN_IN = "pin 26 (gpio26) 0:? function gpio_in in lo; irq 0 (none)\n"


def phases(code: int) -> list[int]:
    """Nominal phases of a frame, µs (written out here, not taken from the judge)."""
    p = [3000, 1000]
    for k in range(11, -1, -1):
        p += [1000, 2000 if (code >> k) & 1 else 1000]
    return p + [1000, 21000]


class Case:
    def __init__(self) -> None:
        self.rounds = 2
        self.line = {}       # frame index -> code sent on the line instead of the printed one
        self.stretch = {}    # (frame index, phase index) -> µs added
        self.printed = None  # the main run's stdout codes, when not the rounds
        self.cut_end_high = False
        self.after_halt = False
        self.before = False
        self.gpfsel2 = 0
        self.pin_after = PIN_IN

    def edges(self) -> list[tuple[int, int]]:
        t, out = 1_000_000, []
        if self.before:
            out += [(t - 500_000, 1), (t - 499_000, 0)]
        for f in range(self.rounds * len(ROUND)):
            code = self.line.get(f, int(ROUND[f % len(ROUND)], 16))
            for k, nom in enumerate(phases(code)):
                out.append((t, 1 - k % 2))
                t += nom + OVERHEAD + self.stretch.get((f, k), 0)
            t += 5000
        if self.after_halt:
            out += [(t, 1), (t + 1000, 0)]
        for _ in range(3):  # the cut runs: the header, then the stop's low drive
            t += 1_500_000
            out.append((t, 1))
            if not self.cut_end_high:
                out.append((t + 1200, 0))
        return out

    def write(self, folder: str) -> None:
        os.makedirs(folder)
        printed = self.printed or ROUND * self.rounds
        guest = {
            "guest": "kernel 6.1.0-0-arm64\nmodel Raspberry Pi 3 Model B\ncpus 4\n",
            "debug-gpio": CHIPS,
            "main/status": "0\n", "main/stderr": "", "main/debug-gpio-held": HELD,
            "main/stdout": "".join(f"Sent code: {c}\n" for c in printed) + "sent\n",
            "main/pin-before": PIN_IN, "main/pin-after": self.pin_after,
        }
        for a in (1, 2, 3):
            d = f"cut-{a}/"
            guest.update({d + "status": "0\n", d + "stdout": "sent\n", d + "stderr": "",
                          d + "debug-gpio-held": HELD, d + "pin-before": PIN_IN, d + "pin-after": PIN_IN,
                          d + "stopper-status": "0\n", d + "stopper": "SIGINT after 3 reads\n",
                          d + "dev": "crw-------    1 0        0         254,   1 Jan  1 00:00 /dev/gpiochip0\n"
                                     "crw-------    1 0        0         254,   0 Jan  1 00:00 /dev/gpiochip1\n"})
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as tar:
            for name, text in guest.items():
                data = text.encode()
                info = tarfile.TarInfo("./" + name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        with open(os.path.join(folder, "console.log"), "w") as fh:
            fh.write("boot messages\nTAVO-RESULTS-BEGIN\n" + base64.encodebytes(buf.getvalue()).decode()
                     + "TAVO-RESULTS-END\ntavo-pi: TAVO-PI-END\n")
        with open(os.path.join(folder, "qtest.log"), "w") as fh:
            fh.write("[I 0.000001] OPENED\n")
            for us, level in self.edges():
                fh.write(f"[S +{us // 1_000_000}.{us % 1_000_000:06d}] IRQ {'raise' if level else 'lower'} 26\n")
        with open(os.path.join(folder, "registers"), "w") as fh:
            fh.write(f"GPFSEL2={self.gpfsel2:#010x} GPLEV0=0x00000000\n")


def run(cases: list[Case]) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        msgs = os.path.join(tmp, "messages.txt")
        with open(msgs, "w") as fh:
            fh.write(MESSAGES)
        dirs = []
        for n, c in enumerate(cases):
            dirs.append(os.path.join(tmp, f"boot-{n + 1}"))
            c.write(dirs[-1])
        r = subprocess.run([sys.executable, os.path.join(HERE, "judge.py"), "--messages", msgs, *dirs],
                           capture_output=True, text=True)
        return r.returncode


def case(**changes) -> Case:
    c = Case()
    for k, v in changes.items():
        setattr(c, k, v)
    return c


# 1a2's bit 11 (the first) is a 0: phase 4 of a frame is its low.
FIRST_LOW = 3
TABLE = [
    ("a good boot", [case()], 0),
    ("a 0 bit stretched past 2 ms in one round, clean in the other", [case(stretch={(0, FIRST_LOW): 1500})], 0),
    ("the same 0 bit stretched in both rounds: not told yet", [case(stretch={(0, FIRST_LOW): 1500, (3, FIRST_LOW): 1500})], 3),
    ("... and clean in a second boot", [case(stretch={(0, FIRST_LOW): 1500, (3, FIRST_LOW): 1500}), case()], 0),
    ("a 1 for a 0 on the line in every round and boot (1a6 for 1a2)", [case(line={0: 0x1A6, 3: 0x1A6})] * 2, 3),
    ("a 0 for a 1 on the line (1a0 for 1a2)", [case(line={3: 0x1A0})], 1),
    ("the console prints another code", [case(printed=["1a2", "1af", "420"] * 2)], 1),
    ("a round printed short", [case(printed=["1a2", "1af"])], 1),
    ("the line left high by a stop", [case(cut_end_high=True)], 1),
    ("a change after the halt", [case(after_halt=True)], 1),
    ("a pulse before the first frame", [case(before=True)], 1),
    ("the released pin left an output (GPFSEL2)", [case(gpfsel2=1 << 18)], 1),
    ("the released pin left an output (debugfs)", [case(pin_after=PIN_IN.replace("gpio_in", "gpio_out"))], 1),
    ("a fault in a later boot fails", [case(), case(line={3: 0x1A0})], 1),
]


def main() -> int:
    bad = 0
    for name, cases, want in TABLE:
        got = run(cases)
        if got != want:
            print(f"judge_test: FAIL {name}: exit status {got}, want {want}")
            bad += 1
    print(f"judge_test: {len(TABLE) - bad} of {len(TABLE)} cases as expected")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
