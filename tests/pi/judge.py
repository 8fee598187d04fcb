#!/usr/bin/env python3
"""Judges the Pi test's boots (see tests/pi/run) from outside the machine.

    judge.py --messages tests/pi/messages.txt [--kernel TEXT] BOOT_DIR...

Each BOOT_DIR is what tests/pi/boot.py left: qtest.log (every level change of
line 26 as QEMU's GPIO controller made it, with the host's timestamps),
console.log (the guest's console, ending with its records as a base64 tar),
registers (the controller's GPFSEL2 and GPLEV0, read by the host at the end).

The edges: the main run's frames (every message of messages.txt in order,
once per round), then, after a pause each, the bursts of the
cut runs. A phase under emulation is never shorter than its nominal
length (the transmitter counts each from after its write returned, and the
guest's clock is the host's), but it is often much longer: on a loaded host
a 0 bit's low reaches the 1 bit's 2 ms in most frames. So a bit is decoded
as a sure 0 when its low is shorter than 2 ms (TOLERANCE_US below it, for
the timestamps' granularity), which a 1 bit can never be; a longer low is a
1 or a stretched 0. A frame of a code whose 1 bits all have lows of 2 ms or
more is consistent with it; each 0 bit of each code must read as a sure 0 in
at least one round of one boot. A fault that sends a 1 where the code has a
0 never does, in any round or boot; a stretch lets some round through.

Exit status: 0 passed; 1 failed; 3 no fault, but some 0 bit never read as a
sure 0 yet (another boot may tell).
"""

from __future__ import annotations

import argparse
import base64
import dataclasses
import io
import os
import re
import statistics
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from check import (BIT_HIGH, BIT_LOW, FATAL, HEADER, PHASES, SENT_CODE, TRAILER,  # noqa: E402
                   expected_codes, line_code, nominal)

LINE = 26
TOLERANCE_US = 20          # timestamps are whole microseconds of the host's clock
RUN_GAP_S = 0.4            # the guest pauses 0.6 s between runs; frames never pause that long
MIN_CUTS = 3
IRQ = re.compile(r"^\[S \+(\d+)\.(\d{6})\] IRQ (raise|lower) (\d+)$")
DEBUG_CHIP = re.compile(r"^(gpiochip\d+): GPIOs (\d+)-(\d+), parent: ([^,]+), ([^,:]+)")
PIN26 = re.compile(r"^pin 26 \(gpio26\) .*function (\w+) in (lo|hi)")
LATE = re.compile(r"^late frames?: ")


@dataclasses.dataclass
class Edge:
    us: int
    level: int


def read_edges(qtest_log: str) -> list[Edge]:
    """Line 26's level changes; other lines' changes are failures later."""
    edges = []
    for raw in qtest_log.splitlines():
        m = IRQ.match(raw.strip())
        if m:
            edges.append(Edge(int(m[1]) * 1_000_000 + int(m[2]), 1 if m[3] == "raise" else 0))
            if int(m[4]) != LINE:
                edges[-1].level = -int(m[4]) - 1  # marks a change on another line
    return edges


def phases_of(edges: list[Edge], end_us: int | None = None) -> list[int]:
    stamps = [e.us for e in edges] + ([end_us] if end_us is not None else [])
    return [b - a for a, b in zip(stamps, stamps[1:])]


def sure_zero(low_us: int) -> bool:
    return low_us < BIT_LOW[1] - TOLERANCE_US


def frame_phases_ok(measured: list[int], code: int) -> list[str]:
    """Phases shorter than nominal: a fault, never a stretch."""
    return [f"phase {k + 1} lasted {got} µs, shorter than its nominal {nom} µs"
            for k, (got, nom) in enumerate(zip(measured, nominal(code))) if got < nom - TOLERANCE_US]


def unseen_zeros(edges: list[Edge], per_round: list[str]) -> set[tuple[int, int]]:
    """(message index, bit) of every 0 bit of the codes of one round that no
    frame among `edges` (whole rounds of the main run) has shown as a sure 0.
    boot.py uses it to tell the guest that enough rounds have run."""
    unseen = {(i, k) for i, c in enumerate(per_round) for k in range(12)
              if not (line_code(c) >> (11 - k)) & 1}
    frames = len(edges) // PHASES
    for f in range(frames):
        frame = edges[f * PHASES:(f + 1) * PHASES]
        measured = phases_of(frame)
        i = f % len(per_round)
        for k in range(12):
            if (i, k) in unseen and sure_zero(measured[3 + 2 * k]):
                unseen.discard((i, k))
    return unseen


@dataclasses.dataclass
class Boot:
    path: str
    files: dict[str, str] = dataclasses.field(default_factory=dict)
    failures: list[str] = dataclasses.field(default_factory=list)
    notes: list[str] = dataclasses.field(default_factory=list)

    def get(self, name: str) -> str:
        return self.files.get(name, "")

    def fail(self, why: str) -> None:
        self.failures.append(why)


def load(path: str) -> Boot:
    boot = Boot(path)
    for name in ("qtest.log", "console.log", "registers", "timing"):
        try:
            with open(os.path.join(path, name), encoding="utf-8", errors="replace") as fh:
                boot.files[name] = fh.read()
        except FileNotFoundError:
            pass
    text = boot.get("console.log").replace("\r", "")
    m = re.search(r"^TAVO-RESULTS-BEGIN\n(.*?)^TAVO-RESULTS-END$", text, re.S | re.M)
    if not m:
        boot.fail("the guest's console has no complete records")
        return boot
    with tarfile.open(fileobj=io.BytesIO(base64.b64decode(m[1])), mode="r:*") as tar:
        for member in tar.getmembers():
            if member.isfile():
                name = os.path.normpath(member.name)
                boot.files["guest/" + name] = tar.extractfile(member).read().decode(errors="replace")
    return boot


def chips(boot: Boot) -> dict[str, tuple[int, int, str]]:
    """gpiochipN -> (first global line, line count, label), from debugfs."""
    found = {}
    for raw in boot.get("guest/debug-gpio").splitlines():
        m = DEBUG_CHIP.match(raw.strip())
        if m:
            found[m[1]] = (int(m[2]), int(m[3]) - int(m[2]) + 1, m[5].strip())
    return found


def check_service(boot: Boot, run: str, want: list[str], stop: str) -> list[str]:
    """Status, output and the line's owner for one run; returns the codes
    printed. `want`: what it must print, as a whole ("main", in rounds) or a
    prefix of it (a cut run)."""
    g = lambda f: boot.get(f"guest/{run}/{f}")  # noqa: E731
    if f"guest/{run}/status" not in boot.files:
        boot.fail(f"{run}: the guest recorded no run")
        return []
    if g("killed"):
        boot.fail(f"{run}: tavo-amp did not exit after {stop}: {g('killed').strip()}")
    if g("status").strip() != "0":
        boot.fail(f"{run}: exit status {g('status').strip()} after {stop}, want 0")
    for raw in g("stderr").splitlines():
        m = FATAL.match(raw)
        if not m or not LATE.match(m[1]):  # late-frame reports are the service's own notes
            boot.fail(f"{run}: stderr line {raw!r}")
    if g("send-errors"):
        boot.fail(f"{run}: the sender failed: {g('send-errors').strip()}")
    out = g("stdout").splitlines()
    if not out or out[-1] != "sent":
        boot.fail(f"{run}: the last line of stdout is {out[-1] if out else None!r}, want 'sent'")
    printed = []
    for raw in out[:-1] if out and out[-1] == "sent" else out:
        m = SENT_CODE.match(raw)
        if m:
            printed.append(m[1])
        else:
            boot.fail(f"{run}: unexpected stdout line {raw!r}")
    if run == "main":
        rounds = len(printed) // len(want)
        if rounds < 1 or printed != want * rounds:
            k = next((k for k, (p, w) in enumerate(zip(printed, want * (rounds + 1))) if p != w), len(printed))
            boot.fail(f"main: printed {len(printed)} codes, want whole rounds of {want}; "
                      f"code {k + 1} is {printed[k] if k < len(printed) else None!r}, want {(want * (rounds + 1))[k]!r}")
    elif len(printed) > len(want) or printed != want[:len(printed)]:
        boot.fail(f"{run}: printed {printed}, want a prefix of {want}")

    # Who held line 26 while the service ran: the controller's line, by debugfs.
    ranges = chips(boot)
    ctl = [c for c, (_, n, label) in ranges.items() if label == "pinctrl-bcm2835"]
    held = g("debug-gpio-held")
    if ctl:
        gpio = ranges[ctl[0]][0] + LINE
        line = next((x.strip() for x in held.splitlines() if re.match(rf"^\s*gpio-{gpio}\b", x)), "")
        if "|tavo-amp" not in line.replace(" ", "") or " out " not in f"{line} ":
            boot.fail(f"{run}: while the service ran, the controller's line {LINE} showed {line!r} "
                      "in debugfs, want consumer tavo-amp, out")
    before, after = PIN26.match(g("pin-before").strip()), PIN26.match(g("pin-after").strip())
    if not after or after[1] != "gpio_in":
        boot.fail(f"{run}: after the service ended, pin 26 was {g('pin-after').strip()!r}, "
                  "want the driver to have made it an input (gpio_in)")
    if before and after and run == "main":
        boot.notes.append(f"pin 26 before the service: {before[1]} {before[2]}; after it ended: "
                          f"{after[1]} {after[2]} (pinctrl-bcm2835 in debugfs)")
    return printed


def check_main(boot: Boot, edges: list[Edge], printed: list[str], seen: dict, per_round: list[str]) -> None:
    frames = len(printed)
    if len(edges) < frames * PHASES:
        boot.fail(f"main: {len(edges)} edges of line {LINE}, want {frames * PHASES} "
                  f"({frames} frames of {PHASES})")
        return
    lows: dict[int, list[int]] = {0: [], 1: []}
    over: dict[str, list[int]] = {"header": [], "bit high": [], "trailer high": []}
    stretched = zeros = 0
    for f, text in enumerate(printed):
        frame = edges[f * PHASES:(f + 1) * PHASES]
        code = line_code(text)
        levels = [e.level for e in frame]
        if levels != [1, 0] * (PHASES // 2):
            boot.fail(f"main: frame {f + 1} ({text}) does not alternate high and low from high: {levels}")
            return
        end = edges[(f + 1) * PHASES].us if f + 1 < frames else None
        measured = phases_of(frame, end)
        for why in frame_phases_ok(measured, code):
            boot.fail(f"main: frame {f + 1} ({text}): {why}; phases in µs: {measured}")
        i = f % len(per_round)
        for k in range(12):
            bit = (code >> (11 - k)) & 1
            low = measured[3 + 2 * k]
            lows[bit].append(low)
            over["bit high"].append(measured[2 + 2 * k] - BIT_HIGH)
            if bit == 0:
                zeros += 1
                if sure_zero(low):
                    seen[(i, k)] = True
                else:
                    stretched += 1
        over["header"].append(measured[0] - HEADER[0])
        over["trailer high"].append(measured[26] - TRAILER[0])
    if lows[0] and lows[1]:
        spans = ", ".join(f"{k} +{min(v)}/+{int(statistics.median(v))}/+{max(v)}" for k, v in over.items())
        boot.notes.append(f"main: {frames} frames ({frames // len(per_round)} rounds); 0 lows "
                          f"{min(lows[0])}-{max(lows[0])} µs (median {int(statistics.median(lows[0]))}), "
                          f"1 lows {min(lows[1])}-{max(lows[1])} µs; {stretched} of {zeros} 0 lows "
                          f"stretched to 2 ms or more; highs over nominal, µs min/median/max: {spans}")


def check_cut(boot: Boot, run: str, burst: list[Edge], printed: list[str]) -> None:
    if not burst:
        boot.fail(f"{run}: no edge of line {LINE}: the service sent nothing on the controller's line")
        return
    levels = [e.level for e in burst]
    if levels != [1, 0] * (len(burst) // 2) + [1] * (len(burst) % 2):
        boot.fail(f"{run}: the line's changes do not alternate from high: {levels}")
        return
    whole = len(printed) * PHASES
    if len(burst) < whole or len(burst) > whole + PHASES:
        boot.fail(f"{run}: {len(burst)} edges for {len(printed)} whole frames printed")
        return
    measured = phases_of(burst)
    full = nominal(0xFFF) * 2
    for k, got in enumerate(measured[:-1]):
        if got < full[k] - TOLERANCE_US:
            boot.fail(f"{run}: phase {k + 1} lasted {got} µs, shorter than its nominal {full[k]} µs")
    if burst[-1].level != 0:
        boot.fail(f"{run}: line {LINE} left high after the stop: its last change, "
                  f"{len(burst)} into the frames, was a rise")
    elif len(burst) == whole:
        boot.notes.append(f"{run}: the stop came after {len(printed)} whole frames, the line low")
    else:
        boot.notes.append(f"{run}: stopped {len(burst) - whole} changes into frame {len(printed) + 1}, "
                          "the line low")


def judge(boot: Boot, per_round: list[str], seen: dict) -> None:
    if boot.failures:
        return
    guest = boot.get("guest/guest")
    if "model Raspberry Pi 3 Model B" not in guest:
        boot.fail(f"the guest is no Raspberry Pi 3 B: {guest!r}")
    ranges = chips(boot)
    ctl = [c for c, (_, n, label) in ranges.items() if label == "pinctrl-bcm2835"]
    exp = [c for c, (_, n, label) in ranges.items() if label == "raspberrypi-exp-gpio"]
    if len(ctl) != 1 or ranges[ctl[0]][1] != 54 or len(exp) != 1:
        boot.fail(f"want one pinctrl-bcm2835 chip of 54 lines and the firmware's expander: {ranges}")
        return
    boot.notes.append("chips: " + ", ".join(f"{c} {label} ({n} lines)" for c, (_, n, label) in sorted(ranges.items())))
    swapped = boot.get("guest/cut-1/dev")
    if not re.search(r"254,\s+1 .*/dev/gpiochip0$", swapped, re.M):
        boot.fail(f"the cut runs' /dev/gpiochip0 is not the expander: {swapped!r}")

    edges = read_edges(boot.get("qtest.log"))
    other = [e for e in edges if e.level < 0]
    if other:
        boot.fail(f"changes on lines other than {LINE}: {len(other)}")
        return
    printed = check_service(boot, "main", per_round, "/tavo/amp/halt")
    main_edges = len(printed) * PHASES
    check_main(boot, edges[:main_edges], printed, seen, per_round)
    if boot.failures:
        return
    # the cut runs: bursts after the main run, each after a pause
    rest = edges[main_edges:]
    if rest and rest[0].us - edges[main_edges - 1].us < RUN_GAP_S * 1e6:
        boot.fail(f"main: more edges than its {len(printed)} frames: line {LINE} changed after the halt")
        return
    bursts: list[list[Edge]] = []
    for k, e in enumerate(rest):
        if k == 0 or e.us - rest[k - 1].us >= RUN_GAP_S * 1e6:
            bursts.append([])
        bursts[-1].append(e)
    cuts = sorted({m[1] for f in boot.files if (m := re.match(r"^guest/(cut-\d+)/", f))},
                  key=lambda r: int(r[4:]))
    if len(cuts) < MIN_CUTS:
        boot.fail(f"the guest recorded {len(cuts)} cut runs, want {MIN_CUTS} or more")
    if len(bursts) > len(cuts):
        boot.fail(f"{len(bursts)} bursts of edges after the main run, want one per cut run ({len(cuts)})")
        return
    for k, run in enumerate(cuts):
        printed = check_service(boot, run, ["fff", "fff"], "SIGINT")
        if boot.get(f"guest/{run}/stopper-status").strip() != "0":
            boot.fail(f"{run}: the stop did not come with the line high and the transmitter held: "
                      f"{boot.get(f'guest/{run}/stopper').strip()}")
        check_cut(boot, run, bursts[k] if k < len(bursts) else [], printed)

    regs = dict(re.findall(r"(\w+)=0x([0-9a-f]+)", boot.get("registers")))
    if "GPFSEL2" not in regs or "GPLEV0" not in regs:
        boot.fail("the host read no registers at the end")
    else:
        fsel = (int(regs["GPFSEL2"], 16) >> 18) & 7  # pin 26: bits 18-20 of GPFSEL2
        level = (int(regs["GPLEV0"], 16) >> LINE) & 1
        if fsel != 0 or level != 0:
            boot.fail(f"at the end, GPFSEL2 gives pin 26 function {fsel} and GPLEV0 level {level}, "
                      "want 0 (input) and 0")
        else:
            boot.notes.append("at the end, read by the host: GPFSEL2 pin 26 function 0 (input), GPLEV0 level 0")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--messages", required=True)
    ap.add_argument("--kernel", default="")
    ap.add_argument("boots", nargs="+")
    a = ap.parse_args()
    with open(a.messages, encoding="utf-8") as fh:
        per_round = expected_codes(fh.read())
    seen: dict = {}
    failed = False
    for path in a.boots:
        boot = load(path)
        judge(boot, per_round, seen)
        print(f"{'ok  ' if not boot.failures else 'FAIL'} {os.path.basename(path)}"
              + (f" ({boot.get('timing').strip()})" if boot.get("timing") else ""))
        if path == a.boots[0]:
            guest = boot.get("guest/guest").strip().replace("\n", " | ")
            print(f"       guest: {guest}" + (f" | package {a.kernel}" if a.kernel else ""))
        for n in boot.notes:
            print(f"       {n}")
        for f in boot.failures:
            print(f"     - {f}")
        failed |= bool(boot.failures)
    if failed:
        return 1
    unseen = [(i, k) for i, c in enumerate(per_round) for k in range(12)
              if not (line_code(c) >> (11 - k)) & 1 and (i, k) not in seen]
    if unseen:
        print("pi: these 0 bits never read shorter than 2 ms yet (a stretch, or a 1 where the code has a 0): "
              + ", ".join(f"{per_round[i]} bit {11 - k}" for i, k in unseen))
        return 3
    print(f"pi: passed; every 0 bit of every code read as a sure 0 in some frame of {len(a.boots)} boot(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
