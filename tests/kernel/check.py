#!/usr/bin/env python3
"""Judges what the kernel test's guest brought back (see tests/kernel/run).

    check.py --messages tests/kernel/messages.txt RESULTS_DIR

RESULTS_DIR holds one folder per run of tavo-amp (made by tests/kernel/init):
stdout, stderr, status, and for the runs that got going the kernel's GPIO
trace (events gpio_value and gpio_direction, clock "mono", microseconds) with
the guest's own markers, the chip's name and /sys/kernel/debug/gpio.

The trace names a line by its global number: the chip's base (from the debug
file) plus the offset. On line 26 it checks that the line was made an output
at the level it already had, and that the drives after that are whole frames,
one per "Sent code" line and in the same order, each decoding bit for bit to
that code's low 12 bits, with every phase at least its nominal length.
Timestamps are whole microseconds: the difference of two truncated stamps is
never below a whole number of microseconds that the true interval reaches, so
phases are compared with their nominal length exactly. A bit is decoded as 1
when its low phase reaches the 1 bit's nominal 2 ms; the guest's clock counts
instructions, so a 0 bit's low phase stays close to 1 ms.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import shlex
import statistics
import sys

LINE = 26
HEADER = (3000, 1000)  # microseconds high, low
BIT_HIGH = 1000
BIT_LOW = {0: 1000, 1: 2000}
TRAILER = (1000, 21000)
PHASES = 2 + 2 * 12 + 2  # per frame: header, 12 bits, trailer; high and low each

FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+)$")
# A frame that ran late is reported on stderr (the guest's clock jumps);
# such a line is no failure of the run.
LATE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d late frames?: ")
SENT_CODE = re.compile(r"^Sent code: (-[0-9a-f]{2,}|[0-9a-f]{3,})$")  # %03x of an int
TRACE_LINE = re.compile(
    r"^\s*(?P<task>.*)-(?P<pid>\d+)\s+(?:\(\s*[-\d]+\)\s+)?\[(?P<cpu>\d+)\]\s+(?:\S{4,5}\s+)?"
    r"(?P<sec>\d+)\.(?P<usec>\d{6}): (?P<event>\w+): (?P<body>.*)$")
DEBUG_CHIP = re.compile(r"^(gpiochip\d+): GPIOs (\d+)-(\d+),")


@dataclasses.dataclass
class Event:
    us: int        # trace clock, microseconds
    event: str     # gpio_value, gpio_direction, tracing_mark_write, ...
    gpio: int = -1
    op: str = ""   # get/set (value), in/out (direction)
    value: int = 0  # the level (value) or the error (direction)
    text: str = ""  # a marker's text

    def __str__(self) -> str:
        t = f"{self.us / 1e6:.6f}"
        if self.event == "gpio_value":
            return f"{t} {self.gpio} {self.op} {self.value}"
        if self.event == "gpio_direction":
            return f"{t} {self.gpio} {self.op} ({self.value})"
        return f"{t} {self.event}: {self.text}"


def parse_trace(text: str) -> list[Event]:
    events = []
    for raw in text.splitlines():
        if raw.startswith("#") or not raw.strip():
            continue
        m = TRACE_LINE.match(raw)
        if not m:
            raise ValueError(f"unreadable trace line: {raw!r}")
        us = int(m["sec"]) * 1_000_000 + int(m["usec"])
        ev, body = m["event"], m["body"].strip()
        if ev == "gpio_value":
            gpio, op, value = body.split()
            events.append(Event(us, ev, int(gpio), op, int(value)))
        elif ev == "gpio_direction":
            v = re.match(r"^(\d+)\s+(in|out)\s+\((-?\d+)\)$", body)
            if not v:
                raise ValueError(f"unreadable gpio_direction event: {raw!r}")
            events.append(Event(us, ev, int(v[1]), v[2], int(v[3])))
        else:
            events.append(Event(us, ev, text=body))
    return events


def chip_ranges(debug_gpio: str) -> dict[str, tuple[int, int]]:
    """gpiochipN -> (first, last) global line numbers, from /sys/kernel/debug/gpio."""
    ranges = {}
    for raw in debug_gpio.splitlines():
        m = DEBUG_CHIP.match(raw.strip())
        if m:
            ranges[m[1]] = (int(m[2]), int(m[3]))
    return ranges


def nominal(code: int) -> list[int]:
    phases = list(HEADER)
    for k in range(11, -1, -1):
        phases += [BIT_HIGH, BIT_LOW[(code >> k) & 1]]
    return phases + list(TRAILER)


def line_code(printed: str) -> int:
    """The 12 bits that reach the line for a printed code ("-01" is -1)."""
    return int(printed, 16) & 0xFFF


def expected_codes(messages: str) -> list[str]:
    codes = []
    for raw in messages.splitlines():
        if raw.strip().startswith("#") or "=>" not in raw:
            continue
        args, printed = raw.split("=>", 1)
        shlex.split(args)  # must be valid shell words, as the guest reads them
        codes += printed.split()
    return codes


@dataclasses.dataclass
class Run:
    name: str
    files: dict[str, str]
    failures: list[str] = dataclasses.field(default_factory=list)
    notes: list[str] = dataclasses.field(default_factory=list)

    @classmethod
    def load(cls, folder: str) -> "Run":
        files = {}
        if os.path.isdir(folder):
            for f in os.listdir(folder):
                with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as fh:
                    files[f] = fh.read()
        return cls(os.path.basename(folder.rstrip("/")), files)

    def get(self, f: str) -> str:
        return self.files.get(f, "")

    def fail(self, why: str) -> None:
        self.failures.append(why)

    def status(self) -> int | None:
        try:
            return int(self.get("status").strip())
        except ValueError:
            return None


def check_fatal(run: Run, text: str) -> None:
    """The service stopped at start with one fatal line and status 1."""
    if "status" not in run.files:
        run.fail("the guest recorded no run here")
        return
    if run.status() != 1:
        run.fail(f"exit status {run.get('status').strip()}, want 1")
    lines = run.get("stderr").splitlines()
    if len(lines) != 1:
        run.fail(f"stderr has {len(lines)} lines, want one fatal line: {lines!r}")
    elif not (m := FATAL.match(lines[0])) or m[1] != text:
        run.fail(f"fatal line {lines[0]!r}, want 'YYYY/MM/DD HH:MM:SS {text}'")
    if run.get("stdout"):
        run.fail(f"stdout is not empty: {run.get('stdout')!r}")
    if not run.failures:
        run.notes.append(f"status 1, {lines[0]}")


def check_configuration(run: Run, events: list[Event], level: int) -> int:
    """The line became an output at `level`, the level it had, with no drive
    before that. Returns the index of the first event after it (or -1)."""
    for k, e in enumerate(events):
        if e.event == "gpio_direction":
            if e.op != "out" or e.value != 0:
                run.fail(f"line {LINE} set to {e.op} (error {e.value}) at configuration, want out (0): {e}")
                return -1
            before = events[:k]
            sets = [x for x in before if x.op == "set"]
            gets = [x for x in before if x.op == "get"]
            # gpiolib traces the level written by the output request just
            # before the direction, in the same call.
            if len(sets) != 1 or k == 0 or events[k - 1] is not sets[0]:
                run.fail("the line was driven before it became an output: "
                         + ", ".join(map(str, before)))
                return -1
            if not gets:
                run.fail("the line's level was not read before it became an output")
            elif gets[-1].value != level:
                run.fail(f"read level {gets[-1].value}, but the line was at {level}")
            if sets[0].value != level:
                run.fail(f"configured as output at level {sets[0].value}: the level changed from {level}")
            run.notes.append(f"configured as output at its level {level} ("
                             + ", ".join(f"{x.op} {x.value}" for x in before) + ", out)")
            return k + 1
    run.fail(f"line {LINE} never became an output")
    return -1


def check_frames(run: Run, drives: list[Event], printed: list[str], end_us: int | None,
                 late_zeros: bool = False) -> None:
    """Drives after the configuration are whole frames matching `printed`.

    With `late_zeros`, for a guest whose clock can jump (a booted system's
    disk waits under -icount), a 0 bit whose low reads as long as a 1 bit's
    is taken for a late wake-up, unless it happens to at least two of a
    frame's 0 bits and to more than half of them: that is a wrong frame."""
    want = len(printed) * PHASES
    if len(drives) != want:
        run.fail(f"{len(drives)} drives of line {LINE} after its configuration, want {want} "
                 f"({len(printed)} frames of {PHASES})")
    overruns = {"header": [], "bit high": [], "0 low": [], "1 low": [], "trailer": []}
    lows = {0: [], 1: []}
    for f, code_text in enumerate(printed):
        frame = drives[f * PHASES:(f + 1) * PHASES]
        if len(frame) < PHASES:
            break
        code = line_code(code_text)
        levels = [e.value for e in frame]
        if levels != [1, 0] * (PHASES // 2):
            run.fail(f"frame {f + 1} ({code_text}) does not alternate high and low: {levels}")
            continue
        if f + 1 < len(printed) and len(drives) > (f + 1) * PHASES:
            end = drives[(f + 1) * PHASES].us
        else:
            end = end_us
        stamps = [e.us for e in frame] + ([end] if end is not None else [])
        measured = [b - a for a, b in zip(stamps, stamps[1:])]
        bits = 0
        for k in range(12):
            bits = bits << 1 | (measured[3 + 2 * k] >= BIT_LOW[1])
        stretched = bits & ~code & 0xFFF  # 0 bits whose low lasted a 1 bit's
        zeros = 12 - bin(code & 0xFFF).count("1")
        if late_zeros and bits & code == code and bits != code:
            late = bin(stretched).count("1")
            if late < 2 or 2 * late <= zeros:
                run.notes.append(f"frame {f + 1} ({code_text}): {late} of its 0 bits woke late "
                                 f"(a low of 2 ms or more); phases in µs: {measured}")
                bits = code
        if bits != code:
            run.fail(f"frame {f + 1} decodes to {bits:03x}, but the service printed {code_text} "
                     f"(line code {code:03x}); phases in µs: {measured}")
        for k, (got, nom) in enumerate(zip(measured, nominal(code))):
            if got < nom:
                run.fail(f"frame {f + 1} ({code_text}) phase {k + 1} lasted {got} µs, "
                         f"shorter than its nominal {nom} µs")
        overruns["header"] += [measured[0] - HEADER[0], measured[1] - HEADER[1]]
        for k in range(12):
            bit = (code >> (11 - k)) & 1
            overruns["bit high"].append(measured[2 + 2 * k] - BIT_HIGH)
            overruns[f"{bit} low"].append(measured[3 + 2 * k] - BIT_LOW[bit])
            lows[bit].append(measured[3 + 2 * k])
        overruns["trailer"].append(measured[26] - TRAILER[0])
        if f + 1 < len(printed):  # the last one ends at the stop, not at a frame
            overruns["trailer"].append(measured[27] - TRAILER[1])
    spans = [f"{k} +{min(v)}/+{int(statistics.median(v))}/+{max(v)}" for k, v in overruns.items() if v]
    if spans:
        run.notes.append("phase overrun over nominal, µs min/median/max: " + ", ".join(spans))
    if lows[0] and lows[1]:
        run.notes.append(f"bit low phases: 0 bits up to {max(lows[0])} µs, 1 bits from {min(lows[1])} µs")


def check_cut(run: Run, rest: list[Event], stop_us: int | None, stopped: bool) -> None:
    """`rest`: the drives after the whole frames, the frame the stop cut short."""
    if stop_us is None:
        run.fail("the guest's stop marker is missing from the trace")
        return
    if not rest:
        if stopped:
            run.fail("no frame was on the line at the stop: nothing was cut short")
        else:
            run.notes.append("the chip removed between two frames; nothing driven after that")
        return
    levels = [e.value for e in rest]
    if len(rest) > PHASES or levels != [1, 0] * (len(rest) // 2) + [1] * (len(rest) % 2):
        run.fail(f"the frame cut short is no run of phases: {levels}")
    stamps = [e.us for e in rest]
    for k, (a, b) in enumerate(zip(stamps, stamps[1:-1])):
        if b - a < nominal(0xFFF)[k]:
            run.fail(f"phase {k + 1} of the frame cut short lasted {b - a} µs, shorter than its nominal "
                     f"{nominal(0xFFF)[k]} µs")
    after = [e for e in rest if e.us >= stop_us]
    if stopped:
        if levels[-1] != 0:
            run.fail(f"line {LINE} left high: the last drive, at {rest[-1]}, wrote 1")
        else:
            run.notes.append(f"the stop came {'in a high phase; driven low' if after else 'in a low phase; left low'}"
                             f" ({len(rest)} drives of the frame cut short)")
    else:
        if after:
            run.fail(f"driven after the chip was removed: {after[0]}")
        run.notes.append(f"the chip removed after {len(rest)} drives of a frame; none after that")


def check_served(run: Run, printed_want: list[str], stop: str, cut: bool = False,
                 fatal: str | None = None) -> None:
    """A run that served messages and was stopped: output, status, trace.

    With `cut`, `stop` came in the middle of a frame: the frames printed are
    fewer than `printed_want` (a prefix of it), each is whole on the line,
    and the frame cut short is a run of whole phases but its last. A stop
    leaves the line low as its last drive. With `fatal`, the stop is the
    removal of the chip: the service ends with that fatal line and status 1,
    and nothing is driven after the removal."""
    if "status" not in run.files:
        run.fail("the guest recorded no run here")
        return
    if "killed" in run.files:
        run.fail("tavo-amp did not exit after the stop: " + run.get("killed").strip())
    want_status = 1 if fatal else 0
    if run.status() != want_status:
        run.fail(f"exit status {run.get('status').strip()} after {stop}, want {want_status}")
    errs = [l for l in run.get("stderr").splitlines() if not LATE.match(l)]
    if fatal:
        if len(errs) != 1 or not (m := FATAL.match(errs[0])) or m[1] != fatal:
            run.fail(f"stderr {errs!r}, want one line 'YYYY/MM/DD HH:MM:SS {fatal}'")
    elif errs:
        run.fail(f"stderr is not empty: {errs!r}")
    if run.get("send-errors"):
        run.fail("the sender failed: " + run.get("send-errors").strip())
    out = run.get("stdout").splitlines()
    if fatal:
        if "sent" in out:
            run.fail("'sent' printed after a failure")
    elif not out or out[-1] != "sent":
        run.fail(f"the last line of stdout is {out[-1] if out else None!r}, want 'sent'")
    out = out[:-1] if out and out[-1] == "sent" else out
    printed = []
    for raw in out:
        m = SENT_CODE.match(raw)
        if not m:
            run.fail(f"unexpected stdout line {raw!r}")
        else:
            printed.append(m[1])
    if cut:
        if len(printed) >= len(printed_want) or printed != printed_want[:len(printed)]:
            run.fail(f"printed codes {printed}, want fewer than {printed_want} (a frame cut short), in order")
    elif printed != printed_want:
        run.fail(f"printed codes {printed}, want {printed_want}")

    chip = run.get("chip").strip()
    ranges = chip_ranges(run.get("debug-gpio"))
    if chip not in ranges:
        run.fail(f"no range for {chip!r} in /sys/kernel/debug/gpio")
        return
    gpio = ranges[chip][0] + LINE
    try:
        events = parse_trace(run.get("trace"))
    except ValueError as e:
        run.fail(str(e))
        return
    stray = [e for e in events if e.event.startswith("gpio_") and e.gpio != gpio]
    if stray:
        run.fail(f"events on lines other than {chip} line {LINE} (global {gpio}): "
                 + ", ".join(map(str, stray[:5])))
    mine = [e for e in events if e.event.startswith("gpio_") and e.gpio == gpio]
    level = 1 if run.get("level-before").strip() == "1" else 0
    first = check_configuration(run, mine, level)
    if first < 0:
        return
    rest = mine[first:]
    odd = [e for e in rest if e.event != "gpio_value" or e.op != "set"]
    if odd:
        run.fail("after the configuration, events other than drives: " + ", ".join(map(str, odd[:5])))
    drives = [e for e in rest if e.event == "gpio_value" and e.op == "set"]
    marks = [e for e in events if e.event == "tracing_mark_write" and e.text.startswith("tavo: ")]
    stops = [e.us for e in marks if e.text == f"tavo: {stop}"]
    if cut:
        whole = len(printed) * PHASES
        check_cut(run, drives[whole:], stops[-1] if stops else None, fatal is None)
        check_frames(run, drives[:whole], printed, drives[whole].us if len(drives) > whole else None)
    else:
        check_frames(run, drives, printed, stops[-1] if stops else None)

    held = run.get("debug-gpio-held")
    if held:
        line = next((x for x in held.splitlines() if re.match(rf"^\s*gpio-{gpio}\b", x)), "")
        if "tavo-amp" not in line or " out " not in f"{line} ":
            run.fail(f"while the service ran, /sys/kernel/debug/gpio showed {line.strip()!r}, "
                     "want consumer tavo-amp, out")
    if "level-held" in run.files and run.get("level-held").strip() != "0":
        run.fail(f"line {LINE} at {run.get('level-held').strip()} after the last frame, want 0")
    run.notes.append(f"{len(drives) // PHASES} frames on {chip} line {LINE} (global {gpio}), "
                     f"stopped by {stop}")


def judge(results: str, want: list[str]) -> dict[str, Run]:
    """Every run the guest made, judged; `want`: the main run's printed codes."""
    runs = {n: Run.load(os.path.join(results, n))
            for n in ("nochip", "busy", "denied", "main", "label", "cut", "removed")}
    check_fatal(runs["nochip"], "open /dev/gpiochip0: No such file or directory")
    check_fatal(runs["busy"], f"request line {LINE} of /dev/gpiochip0: Device or resource busy")
    check_fatal(runs["denied"], "open /dev/gpiochip0: Permission denied")
    check_served(runs["main"], want, "send /tavo/amp/halt")
    check_served(runs["label"], ["1af"], "SIGINT")
    check_served(runs["cut"], ["fff", "fff"], "SIGINT", cut=True)
    check_served(runs["removed"], ["fff"] * 6, "remove", cut=True,
                 fatal=f"set line {LINE} of /dev/gpiochip0: No such device")
    if runs["label"].get("chip").strip() == "gpiochip0":
        runs["label"].fail("the labelled chip came up as gpiochip0: the run proves no search by label")
    return runs


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--messages", required=True, help="tests/kernel/messages.txt")
    ap.add_argument("results", help="the folder the guest's results were unpacked to")
    a = ap.parse_args()
    with open(a.messages, encoding="utf-8") as fh:
        want = expected_codes(fh.read())
    runs = judge(a.results, want)
    guest = os.path.join(a.results, "guest")
    if os.path.exists(guest):
        with open(guest, encoding="utf-8") as fh:
            print("guest: " + " | ".join(fh.read().split("\n")).strip(" |"))
    failed = 0
    for run in runs.values():
        print(f"{'ok  ' if not run.failures else 'FAIL'} {run.name}")
        for n in run.notes:
            print(f"       {n}")
        for f in run.failures:
            print(f"     - {f}")
        failed += bool(run.failures)
    print(f"kernel: {len(runs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
