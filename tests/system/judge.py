#!/usr/bin/env python3
"""Judges what the system test's guest brought back (see tests/system/run).

    judge.py --version VERSION RESULTS_DIR

RESULTS_DIR holds boot1/ and boot2/, one per boot of the guest (made by
tests/system/guest): the journal of the boot (journal.json), `systemctl show`
of the unit at each step (STEP.show), what apt-get printed and its status,
the chips' device permissions, /sys/kernel/debug/gpio, the kernel's GPIO
trace events, and the guest's notes. The guest put a line "step NAME" in the
journal (identifier tavo-test) and a marker "tavo: NAME" in the trace at each
step, so both are read step by step here. Frames on line 26 are decoded with
the kernel test's checker (tests/kernel/check.py).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import check as kernel  # noqa: E402  (the kernel test's trace decoding)

UNIT = "tavo-amp.service"
LABEL = "pinctrl-bcm2711"      # the board's controller, as tests/system/image makes it
HOSTNAME = "tavo-guest"         # tests/system/image/etc/hostname
DYNAMIC_UIDS = range(61184, 65520)  # systemd's range for DynamicUser=
MAX_EXPOSURE = 2.0
RESTART_BOUND_S = 3.0           # "within about 2 s" of the malformed datagram
DEFAULT_START_LIMIT = 5         # systemd's DefaultStartLimitBurst
FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+)$")
# What PID 1 may say about the unit at notice level or above, and where.
EXPECTED_PID1 = {
    "malformed": [re.compile(r"^tavo-amp\.service: Main process exited, code=exited, status=1/FAILURE$"),
                  re.compile(r"^tavo-amp\.service: Failed with result 'exit-code'\.$")],
}


def message(entry: dict) -> str:
    m = entry.get("MESSAGE", "")
    if isinstance(m, list):  # journalctl gives bytes that are not UTF-8 as a list
        m = bytes(m).decode("utf-8", "replace")
    return m or ""


class Boot:
    """One boot's results: files, the journal cut at the steps, the trace."""

    def __init__(self, folder: str):
        self.folder = folder
        self.journal: list[dict] = []
        path = os.path.join(folder, "journal.json")
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as fh:
                self.journal = [json.loads(l) for l in fh if l.strip()]
        self.steps: dict[str, list[dict]] = {}
        step = "boot"
        for e in self.journal:
            if e.get("SYSLOG_IDENTIFIER") == "tavo-test" and message(e).startswith("step "):
                step = message(e)[5:]
            self.steps.setdefault(step, []).append(e)
        try:
            self.events = kernel.parse_trace(self.get("trace"))
        except ValueError as exc:
            self.events = []
            self.trace_error = str(exc)
        else:
            self.trace_error = ""

    def get(self, name: str) -> str:
        try:
            with open(os.path.join(self.folder, name), encoding="utf-8", errors="replace") as fh:
                return fh.read()
        except FileNotFoundError:
            return ""

    def has(self, name: str) -> bool:
        return os.path.exists(os.path.join(self.folder, name))

    def show(self, step: str) -> dict[str, str]:
        props = {}
        for line in self.get(f"{step}.show").splitlines():
            k, _, v = line.partition("=")
            props[k] = v
        return props

    def output(self, step: str) -> list[str]:
        """What the service printed during the step (stdout and stderr)."""
        return [message(e) for e in self.steps.get(step, [])
                if e.get("_SYSTEMD_UNIT") == UNIT and e.get("_COMM") == "tavo-amp"]

    def pid1(self, step: str | None = None) -> list[dict]:
        entries = self.journal if step is None else self.steps.get(step, [])
        return [e for e in entries if e.get("_PID") == "1"]

    def unit_log(self, step: str) -> list[str]:
        return [message(e) for e in self.pid1(step) if e.get("UNIT") == UNIT]

    def trace_between(self, start: str, end: str) -> tuple[list[kernel.Event], int | None, int | None]:
        """The trace's events from marker START to marker END, and their times."""
        t0 = t1 = None
        for e in self.events:
            if e.event == "tracing_mark_write" and e.text == f"tavo: {start}" and t0 is None:
                t0 = e.us
            elif e.event == "tracing_mark_write" and e.text == f"tavo: {end}" and t0 is not None:
                t1 = e.us
                break
        if t0 is None:
            return [], None, None
        return [e for e in self.events if e.us >= t0 and (t1 is None or e.us <= t1)], t0, t1


class Check:
    def __init__(self, name: str):
        self.name = name
        self.failures: list[str] = []
        self.notes: list[str] = []
        self.skipped = ""

    def fail(self, why: str) -> None:
        self.failures.append(why)

    def expect(self, cond: bool, why: str) -> bool:
        if not cond:
            self.fail(why)
        return cond


def expect_props(c: Check, props: dict[str, str], step: str, **want: str) -> None:
    for k, v in want.items():
        c.expect(props.get(k) == v, f"{step}: {k}={props.get(k)!r}, want {v!r}")


def the_line(boot: Boot, c: Check) -> int | None:
    """Line 26 of the labelled chip, as a global number, from the debug file."""
    debug = boot.get("debug-gpio-held")
    for raw in debug.splitlines():
        m = re.match(r"^(gpiochip\d+): GPIOs (\d+)-(\d+),.*, ([^,]+), can sleep:", raw.strip())
        if m and m[4] == LABEL:
            return int(m[2]) + kernel.LINE
    c.fail(f"no chip labelled {LABEL} in /sys/kernel/debug/gpio: {debug!r}")
    return None


def frames(boot: Boot, c: Check, gpio: int, start: str, end: str, printed: list[str]) -> None:
    """The drives of the line from step START to END are exactly the frames of PRINTED."""
    events, _, t1 = boot.trace_between(start, end)
    if boot.trace_error:
        c.fail(boot.trace_error)
        return
    others = [e for e in events if e.event.startswith("gpio_") and e.gpio != gpio]
    c.expect(not others, f"GPIO events on other lines: {', '.join(map(str, others[:5]))}")
    drives = [e for e in events if e.event == "gpio_value" and e.op == "set" and e.gpio == gpio]
    run = kernel.Run(c.name, {})
    kernel.check_frames(run, drives, printed, t1, late_zeros=True)
    c.failures += run.failures
    c.notes += [n for n in run.notes if "woke late" in n]
    if not run.failures:
        c.notes.append(f"{len(printed)} frames decoded from the trace on line {kernel.LINE} "
                       f"(global {gpio}): {' '.join(printed)}")


def sent_codes(lines: list[str]) -> list[str]:
    return [m[1] for l in lines if (m := kernel.SENT_CODE.match(l))]


def check_install(b1: Boot, version: str) -> Check:
    c = Check("install")
    c.expect(b1.get("install.status").strip() == "0",
             f"apt-get install failed: {b1.get('install.apt')[-2000:]}")
    p = b1.show("install")
    expect_props(c, p, "after install", ActiveState="active", SubState="running", NRestarts="0",
                 UnitFileState="enabled")
    c.expect(b1.get("install.enabled").strip() == "enabled", "is-enabled: " + b1.get("install.enabled").strip())
    starts = [m for m in b1.unit_log("install") if m.startswith("Started ")]
    c.expect(len(starts) == 1, f"the unit started {len(starts)} times on install, want once (no restart)")
    fatal = [l for l in b1.output("install") if FATAL.match(l)]
    c.expect(not fatal, f"the service failed on install: {fatal}")
    status = dict(l.split(":", 1) for l in b1.get("install.proc-status").splitlines() if ":" in l)
    uid = int(status.get("Uid", "-1").split()[0] or -1)
    groups = status.get("Groups", "").split()
    gpio = b1.get("group-gpio").strip().split(":")
    c.expect(uid in DYNAMIC_UIDS, f"the service runs as uid {uid}, not a dynamic user")
    c.expect(len(gpio) >= 3 and gpio[2] in groups,
             f"the service's groups {groups} lack gpio ({b1.get('group-gpio').strip()!r})")
    gpio_line = the_line(b1, c)
    held = [l.strip() for l in b1.get("debug-gpio-held").splitlines() if "tavo-amp" in l]
    if gpio_line is not None:
        c.expect(len(held) == 1 and held[0].startswith(f"gpio-{gpio_line} ") and " out " in held[0],
                 f"the service holds {held}, want gpio-{gpio_line} (line {kernel.LINE} of {LABEL}), out")
    if not c.failures:
        c.notes.append(f"{version}: active, enabled, uid {uid} in groups {' '.join(groups)}, "
                       f"holds {held[0].split('(')[0].strip()} ({LABEL} line {kernel.LINE})")
        c.notes.append(f"apt-get install took {b1.get('apt-seconds').split()[1]} s of guest time")
    return c


def check_permissions(b1: Boot, b2: Boot) -> Check:
    c = Check("permissions")

    def perms(boot: Boot, step: str) -> dict[str, tuple[str, str, str]]:
        return {f[0]: (f[1], f[2], f[3]) for f in (l.split() for l in boot.get(f"{step}.perms").splitlines())
                if len(f) == 4}

    before = perms(b1, "before")
    c.expect(len(before) == 2, f"before install, chips {sorted(before)}, want gpiochip0 and gpiochip1")
    c.expect(all(g != "gpio" for _, g, _ in before.values()), f"before install the chips are {before}")
    for step, boot, want in (("install", b1, 2), ("late", b1, 3), ("after-reboot", b2, 2)):
        got = perms(boot, step)
        c.expect(len(got) == want, f"{step}: {len(got)} chips, want {want}: {sorted(got)}")
        wrong = {d: v for d, v in got.items() if v != ("root", "gpio", "660")}
        c.expect(not wrong, f"{step}: chips not root:gpio 0660: {wrong}")
    if not c.failures:
        c.notes.append("before: " + ", ".join(f"{d} {' '.join(v)}" for d, v in sorted(before.items()))
                       + "; after install, a chip added later and after the reboot: root gpio 660")
    return c


def check_message(b1: Boot) -> Check:
    c = Check("message")
    got = sent_codes(b1.output("message"))
    c.expect(got == ["1a2", "020"], f"printed codes {got}, want ['1a2', '020']")
    gpio = the_line(b1, c)
    if gpio is not None and not c.failures:
        frames(b1, c, gpio, "message", "filter", got)
    return c


def check_filter(b1: Boot) -> Check:
    c = Check("ip filter")
    got = sent_codes(b1.output("filter"))
    # 1a4 came from 198.51.100.7, 1a5 from 2001:db8::7 (outside IPAddressAllow),
    # 1af from 10.9.0.7, 030 from 127.0.0.1 and 120 from ::1, in that order.
    c.expect(got == ["1af", "030", "120"],
             f"printed codes {got}, want ['1af', '030', '120'] (the public sources' 1a4 and 1a5 dropped)")
    expect_props(c, b1.show("filter"), "after the filter", ActiveState="active", NRestarts="0")
    gpio = the_line(b1, c)
    if gpio is not None and not c.failures:
        frames(b1, c, gpio, "filter", "stop", got)
        c.notes.append("dropped from 198.51.100.7 and 2001:db8::7; delivered from 10.9.0.7, 127.0.0.1, ::1")
    return c


def check_stop(b1: Boot) -> Check:
    c = Check("systemctl stop")
    out = b1.output("stop")
    c.expect(out[-1:] == ["sent"], f"the service's last line {out[-1:]}, want 'sent'")
    expect_props(c, b1.show("stop"), "after stop", ActiveState="inactive", Result="success",
                 ExecMainCode="1", ExecMainStatus="0")
    c.expect(b1.get("stop.level").strip() == "0", f"line {kernel.LINE} reads {b1.get('stop.level').strip()!r} after the stop")
    gpio = the_line(b1, c)
    if gpio is None:
        return c
    events, _, _ = b1.trace_between("stop", "malformed")
    drives = [e for e in events if e.event == "gpio_value" and e.op == "set" and e.gpio == gpio]
    c.expect(bool(drives) and drives[-1].value == 0,
             f"the last drive of line {kernel.LINE} at the stop: {drives[-1] if drives else None}, want low")
    codes = sent_codes(out)
    whole = len(drives) // kernel.PHASES
    if not c.failures:
        c.notes.append(f"stopped after {len(codes)} of 7 frames ({len(drives)} drives: "
                       + ("mid-frame" if len(drives) % kernel.PHASES else "between frames")
                       + "), 'sent', inactive (success), line low")
    del whole
    return c


def check_malformed(b1: Boot) -> Check:
    c = Check("malformed datagrams")
    rows = [l.split() for l in b1.get("malformed.restarts").splitlines()]
    c.expect(len(rows) > DEFAULT_START_LIMIT, f"{len(rows)} malformed datagrams, want more than {DEFAULT_START_LIMIT}")
    times = []
    for r in rows:
        k, secs, before, after = r[0], float(r[1]), r[2], r[3]
        times.append(secs)
        c.expect(before != after and after != "0", f"datagram {k}: no new process (pid {before} -> {after})")
        c.expect(secs <= RESTART_BOUND_S, f"datagram {k}: serving again after {secs} s, want within {RESTART_BOUND_S} s")
        c.expect("failed" not in " ".join(r[4:]), f"datagram {k}: the unit went through {' '.join(r[4:])}")
    before, after = b1.show("malformed-before"), b1.show("malformed")
    expect_props(c, after, "after the malformed datagrams", ActiveState="active", SubState="running")
    try:
        restarts = int(after.get("NRestarts", "")) - int(before.get("NRestarts", ""))
    except ValueError:
        restarts = -1
    c.expect(restarts == len(rows), f"{restarts} restarts counted by systemd, want {len(rows)}")
    fatal = [FATAL.match(l)[1] for l in b1.output("malformed") if FATAL.match(l)]
    fatal = [f for f in fatal if not re.match(r"late frames?: ", f)]  # a late frame's report is no ending
    c.expect(len(fatal) == len(rows) and all(f.startswith("error: ") for f in fatal),
             f"fatal lines {fatal}, want one 'error: ...' per datagram")
    c.expect(b1.get("malformed-restart.status").strip() == "0",
             "systemctl restart after them failed: " + b1.get("malformed-restart.err").strip())
    expect_props(c, b1.show("malformed-restart"), "restarted after them", ActiveState="active", SubState="running")
    limit = [m for m in b1.unit_log("malformed") if "start-limit" in m or "too quickly" in m]
    c.expect(not limit, f"the start limit was hit: {limit}")
    if not c.failures and times:
        c.notes.append(f"{len(rows)} in a row, each serving again {min(times):.2f}-{max(times):.2f} s "
                       f"after its datagram (guest time), {fatal[0] if fatal else ''}; never failed, "
                       "and a restart after them starts it")
    return c


def check_halt(b1: Boot) -> Check:
    c = Check("/tavo/amp/halt")
    c.expect(b1.output("halt")[-1:] == ["sent"], f"the service's last line {b1.output('halt')[-1:]}, want 'sent'")
    p = b1.show("halt")
    expect_props(c, p, "3 s after the halt", ActiveState="inactive", Result="success", ExecMainStatus="0",
                 NRestarts=b1.show("malformed-restart").get("NRestarts", "?"))
    restarts = [m for m in b1.unit_log("halt") if "Scheduled restart" in m]
    c.expect(not restarts, f"restarted after the halt: {restarts}")
    left = [l for l in b1.get("halt.processes").splitlines() if l.split()[1:2] == ["tavo-amp"]]
    c.expect(not left, f"processes left: {left}")
    if not c.failures:
        c.notes.append("'sent', inactive (success), no restart within 3 s")
    return c


def check_security(b1: Boot, b2: Boot) -> Check:
    c = Check("security and PID 1")
    m = re.search(r"Overall exposure level for tavo-amp\.service: ([0-9.]+)", b1.get("security"))
    if c.expect(bool(m), "systemd-analyze security gave no exposure level: " + b1.get("security")[-500:]):
        c.expect(float(m[1]) <= MAX_EXPOSURE, f"exposure {m[1]}, above {MAX_EXPOSURE}")
        c.notes.append(f"systemd-analyze security on the live system: {m[1]}")
    for n, boot in (("boot 1", b1), ("boot 2", b2)):
        for step, entries in boot.steps.items():
            for e in entries:
                if e.get("_PID") != "1":
                    continue
                text = message(e)
                about = e.get("UNIT", "").startswith("tavo-amp") or re.search(r"tavo-amp[\w-]*\.service", text)
                if not about:
                    continue
                directive = re.search(r"tavo-amp[\w-]*\.service:\d+:", text)
                loud = int(e.get("PRIORITY", "6")) <= 5
                allowed = any(r.match(text) for r in EXPECTED_PID1.get(step, []))
                c.expect(not directive and (not loud or allowed), f"{n}, step {step}: PID 1 says {text!r}")
    if not c.failures:
        c.notes.append("PID 1 warned about nothing in the units (only the expected exits in the malformed step)")
    return c


def announced(name: str, file: str) -> re.Pattern[str]:
    """Avahi's line for an announcement it established. The host name may carry
    a suffix: Avahi renames the host when it meets its own records on a second
    interface while probing (here loopback and the dummy one)."""
    return re.compile(rf'^Service "{name} on {HOSTNAME}(-\d+)?" \(\S*/{re.escape(file)}\) successfully established\.$')


# What the package announces: (name before " on <host>", type, port), from
# the README.
SERVICE_RECORD = ("Amplifier", "_osc._udp", 9137)
REMOTE_RECORDS = [("Amplifier remote", "_http._tcp", 9138), ("Amplifier", "_oscjson._tcp", 9137)]
EDITED = ">Living room amplifier on %h<"       # the guest's edit of the Avahi file
EDITED_RECORD = ("Living room amplifier", "_osc._udp", 9137)
OUR_TYPES = {"_osc._udp", "_http._tcp", "_oscjson._tcp"}  # nothing else in the guest announces these


def unescape(label: str) -> str:
    """A DNS-SD label as avahi-browse --parsable prints it (\\032 for a space)."""
    return re.sub(r"\\(\d{3}|.)", lambda m: chr(int(m[1])) if m[1].isdigit() else m[1], label)


def browsed(boot: Boot, step: str, c: Check) -> set[tuple[str, str, int]] | None:
    """The resolved services `avahi-browse -atrpk` listed at STEP: (name with the
    host's suffix taken off, type, port); None (and a failure) when it failed."""
    if not c.expect(boot.get(f"{step}.browse-status").strip() == "0",
                    f"{step}: avahi-browse failed ({boot.get(f'{step}.browse-status').strip() or 'not run'}): "
                    f"{boot.get(f'{step}.browse-err').strip()[-300:]}"):
        return None
    found = set()
    for line in boot.get(f"{step}.browse").splitlines():
        f = line.split(";")
        if f[0] == "=" and len(f) >= 9 and f[8].isdigit():
            name = re.sub(rf" on {HOSTNAME}(-\d+)?$", "", unescape(f[3]))
            found.add((name, f[4], int(f[8])))
    return found


def ours(found: set[tuple[str, str, int]]) -> list[tuple[str, str, int]]:
    return sorted(r for r in found if r[1] in OUR_TYPES or "mplifier" in r[0])


def check_avahi(b1: Boot) -> Check:
    c = Check("avahi")
    log = b1.get("avahi.log")
    remote = "no tavo-amp-remote in the package" not in b1.get("notes")
    files = ["tavo-amp.service"] + (["tavo-amp-remote.service", "tavo-amp-oscquery.service"] if remote else [])
    for f in files:
        loaded = re.search(rf"^Loading service file (\S*/{re.escape(f)})\.$", log, re.M)
        c.expect(bool(loaded), f"Avahi never loaded /etc/avahi/services/{f}")
    ok = [l for l in log.splitlines() if announced("Amplifier", "tavo-amp.service").match(l)]
    c.expect(bool(ok), f"no 'Service \"Amplifier on {HOSTNAME}\" (...) successfully established.' in Avahi's log")
    # dpkg unpacks the links in /etc/avahi/services/ before it puts their
    # conffiles in place: avahi-daemon, woken by the links, finds them
    # dangling once ("No such file", "ignoring"), and the postinst has it read
    # them again.
    dangling = re.compile(r'^(open\("/services/tavo-amp[\w-]*\.service", O_RDONLY\): No such file or directory|'
                          r'Failed to load service group file /services/tavo-amp[\w-]*\.service, ignoring\.)$')
    install = {message(e) for e in b1.steps.get("install", []) if e.get("_SYSTEMD_UNIT") == "avahi-daemon.service"}
    bad = [l for l in log.splitlines() if "tavo-amp" in l and re.search(r"fail|error|invalid|no such", l, re.I)
           and not (l in install and dangling.match(l))]
    c.expect(not bad, f"Avahi complains: {bad}")
    want = [SERVICE_RECORD] + (REMOTE_RECORDS if remote else [])
    found = browsed(b1, "install", c)
    if found is not None:
        missing = [r for r in want if r not in found]
        c.expect(not missing, f"avahi-browse after the install lacks {missing}; it lists {ours(found)}")
    if not c.failures:
        c.notes.append(ok[0])
        c.notes.append("avahi-browse lists " + ", ".join(f"{n} on {HOSTNAME} {t} {p}" for n, t, p in want))
    return c


def check_reboot(b2: Boot) -> Check:
    c = Check("reboot")
    expect_props(c, b2.show("after-reboot"), "after the reboot", ActiveState="active", SubState="running",
                 NRestarts="0")
    boot_log = b2.unit_log("boot") + b2.unit_log("after-reboot")
    starts = [m for m in boot_log if m.startswith("Started ")]
    c.expect(len(starts) == 1, f"the unit started {len(starts)} times at boot, want once: {boot_log}")
    out = b2.output("boot") + b2.output("after-reboot")
    fatal = [l for l in out if FATAL.match(l)]
    c.expect(not fatal, f"the service failed at boot: {fatal}")
    c.expect(sent_codes(out) == ["1a3"], f"after the reboot, printed {sent_codes(out)}, want ['1a3']")
    if not c.failures:
        c.notes.append("started once at boot, no restart, serves")
    return c


def check_packaging(b2: Boot, version: str) -> list[Check]:
    checks = []

    def apt_ok(c: Check, step: str) -> None:
        c.expect(b2.get(f"{step}.status").strip() == "0", f"apt-get ({step}) failed: {b2.get(f'{step}.apt')[-2000:]}")

    def restarted(c: Check, step: str) -> None:
        out = b2.output(step)
        c.expect("sent" in out, f"{step}: the old instance did not print 'sent': {out}")
        starts = [m for m in b2.unit_log(step) if m.startswith("Started ")]
        c.expect(len(starts) == 1, f"{step}: the unit started {len(starts)} times, want once")
        fatal = [l for l in out if FATAL.match(l)]
        c.expect(not fatal, f"{step}: the service failed: {fatal}")
        expect_props(c, b2.show(step), step, ActiveState="active", SubState="running", NRestarts="0")

    def no_process(c: Check, step: str) -> None:
        left = [l for l in b2.get(f"{step}.processes").splitlines() if l.split()[1:2] == ["tavo-amp"]]
        c.expect(not left, f"{step}: processes left: {left}")

    c = Check("reinstall")
    apt_ok(c, "reinstall")
    restarted(c, "reinstall")
    c.expect(b2.get("reinstall.enabled").strip() == "enabled", "after reinstall: " + b2.get("reinstall.enabled").strip())
    c.expect(EDITED in b2.get("reinstall.avahi"), "the administrator's edit of the Avahi file (a conffile) was lost")
    if not c.failures:
        c.notes.append("'sent', started again once, still enabled, the conffile's local edit kept")
    checks.append(c)

    c = Check("upgrade")
    apt_ok(c, "upgrade")
    restarted(c, "upgrade")
    c.expect(b2.get("upgrade.dpkg").strip() == f"{version}+upgrade1 install ok installed",
             f"after the upgrade: {b2.get('upgrade.dpkg').strip()!r}")
    c.expect(b2.get("upgrade.enabled").strip() == "disabled",
             f"the unit, disabled before the upgrade, is {b2.get('upgrade.enabled').strip()!r} after it")
    c.expect(EDITED in b2.get("upgrade.avahi"), "the upgrade lost the administrator's edit of the Avahi file")
    found = browsed(b2, "upgrade", c)
    if found is not None:
        c.expect(EDITED_RECORD in found and SERVICE_RECORD not in found,
                 f"after the upgrade avahi-browse lists {ours(found)}, want {EDITED_RECORD} (the edited name)")
    if not c.failures:
        c.notes.append(f"{version} -> {version}+upgrade1: 'sent', started again once; "
                       "the administrator's disable kept, and the edited Avahi name announced")
    checks.append(c)

    c = Check("remove")
    apt_ok(c, "remove")
    c.expect(b2.output("remove")[-1:] == ["sent"], f"remove: the service's last line {b2.output('remove')[-1:]}, want 'sent'")
    p = b2.show("remove")
    c.expect(p.get("ActiveState") == "inactive", f"after remove: ActiveState={p.get('ActiveState')!r}")
    c.expect(p.get("LoadState") in ("masked", "not-found"), f"after remove: LoadState={p.get('LoadState')!r}")
    no_process(c, "remove")
    c.expect(b2.get("remove.dpkg").strip().endswith("deinstall ok config-files"),
             f"after remove: {b2.get('remove.dpkg').strip()!r}")
    c.expect("tavo-amp" not in b2.get("remove.avahi"),
             f"after remove /etc/avahi/services/ still holds: {b2.get('remove.avahi').strip()}")
    c.expect("tavo-amp.service" in b2.get("remove.conffiles") and EDITED in b2.get("remove.avahi-conffile"),
             "remove took the Avahi conffile or its edit (only purge may): " + b2.get("remove.conffiles").strip())
    found = browsed(b2, "remove", c)
    if found is not None:
        c.expect(not ours(found), f"after remove avahi-browse still lists {ours(found)}")
    if not c.failures:
        c.notes.append(f"'sent', {p.get('LoadState')}, no process, nothing announced, the edited conffile kept")
    checks.append(c)

    remote = b2.has("after-reboot.remote.show")
    if remote:
        c.expect(b2.show("remove.remote").get("ActiveState") == "inactive",
                 f"after remove: tavo-amp-remote is {b2.show('remove.remote').get('ActiveState')!r}")
        left = [l for l in b2.get("remove.processes").splitlines() if l.split()[1:2] == ["tavo-amp-remote"]]
        c.expect(not left, f"remove: tavo-amp-remote processes left: {left}")

    c = Check("reinstall after remove")
    apt_ok(c, "reinstall-after-remove")
    expect_props(c, b2.show("reinstall-after-remove"), "reinstalled", ActiveState="active", UnitFileState="enabled")
    c.expect(b2.get("reinstall-after-remove.enabled").strip() == "enabled",
             "after reinstalling: " + b2.get("reinstall-after-remove.enabled").strip())
    if remote:
        expect_props(c, b2.show("reinstall-after-remove.remote"), "tavo-amp-remote reinstalled",
                     ActiveState="active", UnitFileState="enabled")
    want = [EDITED_RECORD] + (REMOTE_RECORDS if remote else [])
    found = browsed(b2, "reinstall-after-remove", c)
    if found is not None:
        c.expect(all(r in found for r in want), f"after reinstalling avahi-browse lists {ours(found)}, want {want}")
    if not c.failures:
        c.notes.append("active, enabled, announced again (under the name the administrator gave it)")
    checks.append(c)

    c = Check("purge")
    apt_ok(c, "purge")
    c.expect(b2.output("purge")[-1:] == ["sent"], f"purge: the service's last line {b2.output('purge')[-1:]}, want 'sent'")
    expect_props(c, b2.show("purge"), "after purge", LoadState="not-found", ActiveState="inactive")
    no_process(c, "purge")
    if remote:
        expect_props(c, b2.show("purge.remote"), "tavo-amp-remote after purge", LoadState="not-found",
                     ActiveState="inactive")
    c.expect("install" not in b2.get("purge.dpkg"), f"after purge dpkg says {b2.get('purge.dpkg').strip()!r}")
    left = b2.get("purge.tavo-paths").split()
    c.expect(not left, f"left after purge: {left}")
    new = [p for p in b2.get("purge.new-paths").split() if not re.match(r"^/etc/(group|gshadow)-$|^/var/lib/dpkg/", p)]
    c.expect(not new, f"paths that appeared with the package and outlived its purge: {new}")
    gone = b2.get("purge.gone-paths").split()
    c.expect(not gone, f"paths that were there before the install and are gone after the purge: {gone}")
    failed = b2.get("failed-units").strip()
    c.expect(not failed, f"failed units: {failed}")
    found = browsed(b2, "purge", c)
    if found is not None:
        c.expect(not ours(found), f"after purge avahi-browse still lists {ours(found)}")
    if not c.failures:
        c.notes.append("'sent', not-found, no process, no file left, nothing announced, no failed unit "
                       "(the gpio group stays)")
    checks.append(c)
    return checks


def http(text: str) -> tuple[str, dict[str, str], str]:
    """Status line, headers (lower-case names) and body of a raw HTTP answer."""
    head, _, body = text.replace("\r\n", "\n").partition("\n\n")
    lines = head.split("\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return lines[0], headers, body


def check_remote(b1: Boot, b2: Boot) -> Check:
    c = Check("tavo-amp-remote")
    if "no tavo-amp-remote in the package" in b1.get("notes"):
        c.skipped = "the package has no tavo-amp-remote"
        return c
    expect_props(c, b1.show("remote"), "tavo-amp-remote after install", ActiveState="active",
                 SubState="running", NRestarts="0", UnitFileState="enabled")
    for name, status, kind, has in (("remote-page", "200", "text/html", "<html"),
                                    ("remote-page6", "200", "text/html", "<html"),
                                    ("remote-commands", "200", "application/json", '"vol/mute"'),
                                    ("remote-press", "204", "", "")):
        line, headers, body = http(b1.get(f"{name}.http"))
        c.expect(line.startswith(f"HTTP/1.1 {status}"), f"{name}: answer {line!r}, want {status}")
        c.expect(headers.get("content-type", "").startswith(kind), f"{name}: Content-Type {headers.get('content-type')!r}")
        c.expect(has.lower() in body.lower(), f"{name}: the body lacks {has!r}")
    got = sent_codes(b1.output("remote"))
    c.expect(got == ["1a4"], f"the press printed {got} in the service's journal, want ['1a4'] (vol/mute)")
    expect_props(c, b1.show("remote-stop"), "tavo-amp-remote after stop", ActiveState="inactive", Result="success")
    left = [l for l in b1.get("remote-stop.processes").splitlines() if l.split()[1:2] == ["tavo-amp-remote"]]
    c.expect(not left, f"tavo-amp-remote processes left after stop: {left}")
    log = b1.get("avahi.log")
    c.expect(any(announced("Amplifier remote", "tavo-amp-remote.service").match(l) for l in log.splitlines()),
             "Avahi never established the remote's _http._tcp announcement")
    expect_props(c, b2.show("after-reboot.remote"), "tavo-amp-remote after the reboot", ActiveState="active",
                 NRestarts="0")
    # The package announces _oscjson._tcp on TCP 9137 with the remote: its
    # listener must answer there.
    oscquery = "--oscquery" in b1.get("remote.help")
    if c.expect(oscquery, "the remote has no OSCQuery listener (no --oscquery in its --help), "
                          "yet the package announces _oscjson._tcp"):
        line, headers, body = http(b1.get("oscquery-host-info.http"))
        c.expect(line.startswith("HTTP/1.1 200"), f"GET /?HOST_INFO on 127.0.0.1:9137: answer {line!r}, want 200")
        c.expect(headers.get("content-type", "").startswith("application/json"),
                 f"?HOST_INFO: Content-Type {headers.get('content-type')!r}")
        try:
            info = json.loads(body)
        except ValueError:
            info = None
        c.expect(isinstance(info, dict) and info.get("OSC_PORT") == 9137 and type(info.get("OSC_PORT")) is int
                 and info.get("OSC_TRANSPORT") == "UDP",
                 f"?HOST_INFO: {body[:300]!r}, want OSC_PORT 9137 (an integer) and OSC_TRANSPORT \"UDP\"")
    if not c.failures:
        c.notes.append("active and enabled; page (IPv4, IPv6), commands and a press answer on loopback; "
                       "the press reached the service (1a4); stops cleanly; announced; active after the reboot"
                       + ("; its OSCQuery listener answers ?HOST_INFO (OSC_PORT 9137, UDP)" if oscquery else ""))
    return c


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--version", required=True, help="the package's version")
    ap.add_argument("results", help="the folder with boot1/ and boot2/")
    a = ap.parse_args()
    b1, b2 = Boot(os.path.join(a.results, "boot1")), Boot(os.path.join(a.results, "boot2"))
    print("guest: " + " | ".join(b1.get("guest").split("\n")).strip(" |"))
    checks = [check_install(b1, a.version), check_permissions(b1, b2), check_message(b1), check_filter(b1),
              check_stop(b1), check_malformed(b1), check_halt(b1), check_security(b1, b2), check_avahi(b1),
              check_remote(b1, b2), check_reboot(b2), *check_packaging(b2, a.version)]
    for n, boot in (("boot 1", b1), ("boot 2", b2)):
        for line in boot.get("notes").splitlines():
            if line != "no tavo-amp-remote in the package":
                print(f"note ({n}): {line}")
    failed = 0
    for c in checks:
        if c.skipped:
            print(f"skip {c.name}: {c.skipped}")
            continue
        print(f"{'ok  ' if not c.failures else 'FAIL'} {c.name}")
        for n in c.notes:
            print(f"       {n}")
        for f in c.failures:
            print(f"     - {f}")
        failed += bool(c.failures)
    print(f"system: {len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
