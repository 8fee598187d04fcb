#!/usr/bin/env python3
"""The kernel test's checker against hand-made guest results: a faithful set
passes, and each fault a service could have makes the run it is in fail.
tests/kernel/run runs this before it boots the guest."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check  # noqa: E402

BASE = 992  # gpiochip0 of 32 lines, as gpio-sim gets it
GPIO = BASE + 26
HEADER = "# tracer: nop\n#\n#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n"


def stamp(us):
    return f"{us // 1_000_000}.{us % 1_000_000:06d}"


def value(us, op, level, gpio=GPIO):
    return f"        tavo-amp-63      [000] .....  {stamp(us):>11}: gpio_value: {gpio} {op} {level}\n"


def direction(us, op="out", err=0, gpio=GPIO):
    return f"        tavo-amp-63      [000] .....  {stamp(us):>11}: gpio_direction: {gpio} {op} ({err})\n"


def marker(us, text):
    return f"            init-1       [000] .....  {stamp(us):>11}: tracing_mark_write: tavo: {text}\n"


def frame_drives(code, start, over=4):
    """(us, level) of each drive of one frame, every phase `over` µs long."""
    drives, t = [], start
    for k, nominal in enumerate(check.nominal(code)):
        drives.append((t, 1 - k % 2))
        t += nominal + over
    return drives, t


def served(printed, line_codes=None, level=1, stop="send /tavo/amp/halt"):
    """The files of a faithful run that printed `printed` and drove `line_codes`."""
    line_codes = [check.line_code(p) for p in printed] if line_codes is None else line_codes
    t = 500_000
    trace = HEADER + marker(t - 100, "start")
    trace += value(t, "get", level) + value(t + 2, "set", level) + direction(t + 3)
    t += 50_000
    for code in line_codes:
        drives, t = frame_drives(code, t)
        trace += "".join(value(us, "set", lv) for us, lv in drives)
        t += 40
    trace += marker(t + 900_000, stop) + marker(t + 901_000, "exited")
    return {
        "stdout": "".join(f"Sent code: {p}\n" for p in printed) + "sent\n",
        "stderr": "", "status": "0\n", "chip": "gpiochip0\n",
        "debug-gpio": f"gpiochip0: GPIOs {BASE}-{BASE + 31}, parent: platform/gpio-sim.0, gpio-sim.0-node0, can sleep:\n",
        "debug-gpio-held": f"gpiochip0: GPIOs {BASE}-{BASE + 31}, parent: platform/gpio-sim.0:\n"
                           f" gpio-{GPIO} (                    |tavo-amp            ) out lo \n",
        "level-before": f"{level}\n", "level-held": "0\n", "trace": trace,
    }


def cut_short(printed, partial, low_after_stop, stop="SIGINT", failure=None):
    """A faithful run of frames of 0xfff: `printed` whole ones, then `partial`
    drives of the next before `stop`, and one drive low after it when
    `low_after_stop`. With `failure`, it ended with that fatal line."""
    t = 500_000
    trace = HEADER + marker(t - 100, "start")
    trace += value(t, "get", 0) + value(t + 2, "set", 0) + direction(t + 3)
    t += 50_000
    for _ in printed:
        drives, t = frame_drives(0xFFF, t)
        trace += "".join(value(us, "set", lv) for us, lv in drives)
        t += 40
    drives = frame_drives(0xFFF, t)[0][:partial]
    trace += "".join(value(us, "set", lv) for us, lv in drives)
    end = drives[-1][0] + 300 if drives else t
    trace += marker(end, stop)
    if low_after_stop:
        trace += value(end + 60, "set", 0)
    trace += marker(end + 2000, "exited")
    return {
        "stdout": "".join(f"Sent code: {p}\n" for p in printed) + ("" if failure else "sent\n"),
        "stderr": f"2024/05/06 07:08:09 {failure}\n" if failure else "",
        "status": "1\n" if failure else "0\n", "chip": "gpiochip0\n",
        "debug-gpio": f"gpiochip0: GPIOs {BASE}-{BASE + 31}, parent: platform/gpio-sim.0, gpio-sim.0-node0, can sleep:\n",
        "level-before": "0\n", "trace": trace,
    }


REMOVED = "set line 26 of /dev/gpiochip0: No such device"


def fatal(text):
    return {"stdout": "", "stderr": f"2024/05/06 07:08:09 {text}\n", "status": "1\n"}


WANT = ["1af", "-01", "1000", "2b2"]


def faithful():
    label = served(["1af"], level=0, stop="SIGINT")
    label["chip"] = "gpiochip1\n"
    label["debug-gpio"] = ("gpiochip0: GPIOs 992-1023, parent: platform/gpio-sim.0, decoy:\n"
                           "gpiochip1: GPIOs 938-991, parent: platform/gpio-sim.1, pinctrl-bcm2835:\n")
    label["trace"] = label["trace"].replace(f" {GPIO} ", f" {938 + 26} ")
    label.pop("debug-gpio-held")
    return {
        "nochip": fatal("open /dev/gpiochip0: No such file or directory"),
        "busy": fatal("request line 26 of /dev/gpiochip0: Device or resource busy"),
        "denied": fatal("open /dev/gpiochip0: Permission denied"),
        "main": served(WANT),
        "label": label,
        "cut": cut_short([], 1, True),
        "removed": cut_short(["fff"], 7, False, stop="remove", failure=REMOVED),
    }


def judge(runs):
    with tempfile.TemporaryDirectory() as d:
        for name, files in runs.items():
            os.mkdir(os.path.join(d, name))
            for f, text in files.items():
                with open(os.path.join(d, name, f), "w", encoding="utf-8") as fh:
                    fh.write(text)
        return check.judge(d, WANT)


def lines(text):
    return text.splitlines(keepends=True)


def drop_drive(trace, n):
    """The trace without the n-th drive after the configuration."""
    out, seen = [], -1
    for ln in lines(trace):
        if " set " in ln and "gpio_direction" not in ln:
            seen += 1
            if seen == n + 1:  # the first set belongs to the configuration
                continue
        out.append(ln)
    return "".join(out)


def shorten(trace, n, by):
    """Moves the n-th drive after the configuration `by` µs earlier."""
    out, seen = [], -1
    for ln in lines(trace):
        if " set " in ln:
            seen += 1
            if seen == n + 1:
                head, rest = ln.split(": gpio_value:")
                sec, usec = head.split()[-1].split(".")
                us = int(sec) * 1_000_000 + int(usec) - by
                ln = head.replace(f"{sec}.{usec}", stamp(us)) + ": gpio_value:" + rest
        out.append(ln)
    return "".join(out)


class Checker(unittest.TestCase):
    def test_faithful_results_pass(self):
        runs = judge(faithful())
        for run in runs.values():
            self.assertEqual(run.failures, [], run.name)

    def test_each_fault_fails_its_run(self):
        m = served(WANT)
        cfg = lines(m["trace"])
        cases = [
            # (what, run, files to change, a word the failure must name)
            ("output requested at 0 over a high line", "main",
             {"trace": m["trace"].replace(f"{GPIO} set 1\n", f"{GPIO} set 0\n", 1)}, "level changed"),
            ("driven before it became an output", "main",
             {"trace": "".join(cfg[:4] + [value(500_001, "set", 0)] + cfg[4:])}, "driven before"),
            ("made an input", "main",
             {"trace": m["trace"].replace(f"{GPIO} out (0)", f"{GPIO}  in (0)")}, "at configuration"),
            ("level not read first", "main",
             {"trace": m["trace"].replace(f"{GPIO} get 1", f"{GPIO} set 1", 1)}, "driven before"),
            ("line bits differ from the printed code", "main",
             {"trace": served(WANT, [0x1af, 0xfff, 0x000, 0x2b3])["trace"]}, "decodes to 2b3"),
            ("a phase shorter than nominal", "main", {"trace": shorten(m["trace"], 5, 5)}, "shorter than"),
            ("a drive missing", "main", {"trace": drop_drive(m["trace"], 30)}, "drives of line"),
            ("another line touched", "main",
             {"trace": m["trace"] + value(9_000_000, "set", 1, gpio=BASE + 5)}, "other than"),
            ("a frame printed but not sent", "main",
             {"stdout": "Sent code: 1af\nSent code: 1af\nSent code: -01\nSent code: 1000\nSent code: 2b2\nsent\n"},
             "printed codes"),
            ("no 'sent' at the stop", "main", {"stdout": m["stdout"].replace("sent\n", "")}, "'sent'"),
            ("exit status 1 at the stop", "main", {"status": "1\n"}, "exit status"),
            ("left high after the last frame", "main", {"level-held": "1\n"}, "after the last frame"),
            ("another consumer while it ran", "main",
             {"debug-gpio-held": m["debug-gpio-held"].replace("tavo-amp", "x")}, "consumer"),
            ("fatal line without its time", "busy",
             {"stderr": "request line 26 of /dev/gpiochip0: Device or resource busy\n"}, "fatal line"),
            ("wrong errno text", "nochip",
             {"stderr": "2024/05/06 07:08:09 open /dev/gpiochip0: Permission denied\n"}, "fatal line"),
            ("status 0 on a fatal failure", "busy", {"status": "0\n"}, "exit status"),
        ]
        cases += [
            ("left high by a stop in a high phase", "cut", cut_short([], 3, False), "left high"),
            ("a frame cut short but printed", "cut",
             {"stdout": "Sent code: fff\nSent code: fff\nsent\n"}, "fewer than"),
            ("driven after the chip was removed", "removed",
             cut_short(["fff"], 7, True, stop="remove", failure=REMOVED), "driven after"),
            ("'sent' after the chip was removed", "removed", {"stdout": "Sent code: fff\nsent\n"}, "'sent'"),
            ("status 0 after the chip was removed", "removed", {"status": "0\n"}, "exit status"),
            ("the removal passed over", "removed",
             cut_short(["fff"] * 6, 0, False, stop="remove", failure=REMOVED), "fewer than"),
        ]
        decoy = faithful()["label"]["trace"].replace(f" {938 + 26} ", f" {GPIO} ")
        cases.append(("the decoy gpiochip0 driven, not the labelled chip", "label", {"trace": decoy}, "other than"))
        for what, name, change, word in cases:
            with self.subTest(what):
                runs = faithful()
                runs[name].update(change)
                judged = judge(runs)
                self.assertTrue(any(word in f for f in judged[name].failures),
                                f"{what}: {judged[name].failures}")
                for other, run in judged.items():
                    if other != name:
                        self.assertEqual(run.failures, [], f"{what}: {other}")

    def test_late_frame_reports_are_no_failure_but_other_stderr_is(self):
        late = ("2024/05/06 07:08:09 late frame: code 1af, bit 4 low 1.734 ms instead of 1 ms; "
                "a receiver may read another code\n")
        for what, name, stderr, word in [
            ("a late frame reported", "main", late, None),
            ("a late frame before the removal's fatal line", "removed", late + f"2024/05/06 07:08:10 {REMOVED}\n", None),
            ("another line beside a late frame's", "main", late + "2024/05/06 07:08:10 x\n", "stderr"),
        ]:
            with self.subTest(what):
                runs = faithful()
                runs[name]["stderr"] = stderr
                failures = judge(runs)[name].failures
                if word is None:
                    self.assertEqual(failures, [], what)
                else:
                    self.assertTrue(any(word in f for f in failures), f"{what}: {failures}")

    def test_late_zero_bits_on_a_jumping_clock(self):
        def drives(code, stretch):
            """One frame of `code` whose 0 bits numbered in `stretch` (0 = most
            significant) have a low of 2139 µs, as a late wake-up gives."""
            out, t = [], 1_000_000
            for k, nominal in enumerate(check.nominal(code)):
                out.append(check.Event(t, "gpio_value", gpio=GPIO, op="set", value=1 - k % 2))
                bit = (k - 3) // 2
                t += 2139 if k % 2 == 1 and 3 <= k <= 25 and bit in stretch else nominal + 4
            return out, t

        def failures(code_text, stretch, late_zeros):
            run = check.Run("late", {})
            frame, end = drives(check.line_code(code_text), stretch)
            check.check_frames(run, frame, [code_text], end, late_zeros=late_zeros)
            return run.failures

        self.assertEqual(failures("030", {1}, True), [])  # bit 10 of 0x030 is 0
        self.assertTrue(any("decodes to 430" in f for f in failures("030", {1}, False)))
        zeros = [b for b in range(12) if not (0x1A2 >> (11 - b)) & 1]
        self.assertTrue(any("decodes to fff" in f for f in failures("1a2", set(zeros), True)))
        self.assertTrue(any("decodes to" in f for f in failures("1a2", set(zeros[:5]), True)))

    def test_codes_printed_as_the_service_prints_them(self):
        self.assertEqual([check.line_code(p) for p in ["-01", "1000", "000", "1af"]], [0xFFF, 0, 0, 0x1AF])
        with open(os.path.join(os.path.dirname(check.__file__), "messages.txt"), encoding="utf-8") as fh:
            codes = check.expected_codes(fh.read())
        self.assertIn("-01", codes)
        self.assertIn("1000", codes)


if __name__ == "__main__":
    unittest.main()
