#!/usr/bin/python3
"""The remote's page in a real browser (headless Chromium over WebDriver) at a
phone's size, in front of the real remote and the simulated service:

    remote/tests/browser_test.py BIN_DIR OUT_DIR

Run it in a private network namespace with the loopback up (the stage
tests/stages/31-remote-browser.sh does): it starts tavo-amp-sim on UDP 9137
and tavo-amp-remote on TCP 9138 there, and kills both at the end. Every
press is checked on the line: the service's console names its code and the
waveform record (read back by tavo-vcd-frames) holds its frame. Leaves
remote-phone.png (the page at 390 x 844), remote-dark.png and
remote-not-running.png in OUT_DIR."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

BIN, OUT = sys.argv[1], sys.argv[2]
URL = "http://localhost:9138/"
VOL_UP, VOL_DOWN, CD, DIMMER_HIGH, DIMMER_MID = 0x1A2, 0x1A3, 0x020, 0x2B0, 0x2B1


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def wait_until(what, predicate, limit=10.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if predicate():
            return
        time.sleep(0.02)
    fail("timed out waiting for " + what)


def now_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000  # the record's clock


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


work = tempfile.mkdtemp(prefix="tavo-browser-")
vcd = os.path.join(work, "line.vcd")
console = open(os.path.join(work, "sim.out"), "w+")
procs = {}
driver = None


def console_codes():
    console.flush()
    with open(console.name) as f:
        return [int(line.split(": ")[1], 16) for line in f if line.startswith("Sent code: ")]


def frames():
    """(header rise in us, code) of every frame recorded."""
    out = subprocess.run([os.path.join(BIN, "tavo-vcd-frames"), vcd], check=True,
                         capture_output=True, text=True).stdout
    return [(int(t), int(c, 16)) for t, c in (line.split() for line in out.splitlines())]


def expect_codes(want, what):
    """The console names exactly `want` and the record holds as many frames.
    A late wake-up only lengthens a phase, so a 0 bit may read as a 1 on a
    busy machine; every 1 bit must be there."""
    wait_until(what, lambda: len(console_codes()) >= len(want))
    time.sleep(0.1)  # the last frame's trailer
    got = console_codes()
    if got != want:
        fail("%s: the service sent %s, want %s" % (what, [hex(c) for c in got], [hex(c) for c in want]))
    recorded = frames()
    if len(recorded) != len(want) or any(c & w != w for (_, c), w in zip(recorded, want)):
        fail("%s: the record holds %s, want %s" % (what, [hex(c) for _, c in recorded], [hex(c) for c in want]))


def settled(what, before):
    """The frames sent since `before` once the presses have stopped: one, or
    two when a busy machine let the first repeat (0.5 s) come first; and no
    more a second later."""
    time.sleep(0.4)  # a frame in flight lands on the console
    count = len(console_codes()) - before
    time.sleep(1.0)
    if len(console_codes()) - before != count:
        fail(what + ": still repeating")
    if not 1 <= count <= 2:
        fail("%s: %d frames, want 1 (or 2)" % (what, count))
    return count


def start_sim():
    procs["sim"] = subprocess.Popen([os.path.join(BIN, "tavo-amp-sim"), "--vcd", vcd], stdout=console)
    wait_until("tavo-amp-sim on UDP 9137",
               lambda: any(":23B1 " in open(t).read() for t in ("/proc/net/udp", "/proc/net/udp6")))


def browser():
    chrome = shutil.which("chromium") or fail("chromium is not installed")
    driver_exe = shutil.which("chromedriver") or fail("chromedriver (chromium-driver) is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chrome
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=390,844", "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    service = DriverService(driver_exe, log_path=os.path.join(OUT, "chromedriver.log"))
    d = webdriver.Chrome(service=service, options=options)
    d.set_page_load_timeout(20)
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
    return d


def cleanup():
    if driver is not None:
        try:
            driver.quit()
        except Exception:  # the browser may be gone already
            pass
    for p in procs.values():
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)


def main():
    global driver
    os.makedirs(OUT, exist_ok=True)
    os.environ["HOME"] = work  # Chromium writes nothing outside the scratch folder
    start_sim()
    procs["remote"] = subprocess.Popen([os.path.join(BIN, "tavo-amp-remote")],
                                       stdout=subprocess.DEVNULL)
    wait_until("tavo-amp-remote on TCP 9138", lambda: accepts(9138))

    driver = browser()
    driver.get(URL)
    wait = WebDriverWait(driver, 10)
    wait.until(lambda d: d.title == "Amplifier remote")
    width = driver.execute_script("return window.innerWidth")
    if width != 390:
        fail("viewport is %s px wide, want 390" % width)

    # Every button has a name a screen reader can say.
    unnamed = driver.execute_script(
        "return [...document.querySelectorAll('button')]"
        ".filter(b => !(b.getAttribute('aria-label') || b.textContent.trim())).length")
    if unnamed:
        fail("%d buttons without a name" % unnamed)

    button = lambda command: driver.find_element(By.CSS_SELECTOR, 'button[data-command="%s"]' % command)
    status = driver.find_element(By.ID, "status")
    vol_up = button("vol/up")

    # One tap: one frame, and no repeat after it.
    ActionChains(driver).click(vol_up).perform()
    wait.until(lambda d: status.text == "Volume up: sent")
    time.sleep(0.8)
    expect_codes([VOL_UP], "one tap of Vol +")

    # Held for 1.5 s: it repeats (at once, at 0.5 s, then every 0.25 s), and
    # stops on release.
    held_from = time.monotonic()
    ActionChains(driver).click_and_hold(vol_up).pause(1.5).release().perform()
    held = time.monotonic() - held_from
    released_us = now_us()
    time.sleep(1.0)
    repeats = len(console_codes()) - 1
    time.sleep(1.5)
    if len(console_codes()) - 1 != repeats:
        fail("Vol + still repeats after its release")
    most = 2 + int((held - 0.5) / 0.25)
    if not 3 <= repeats <= most:
        fail("holding Vol + for %.2f s sent %d frames, want 3 to %d" % (held, repeats, most))
    expect_codes([VOL_UP] * (1 + repeats), "Vol + held")
    last_rise = frames()[-1][0]
    if last_rise > released_us + 1_000_000:
        fail("a frame began %.2f s after the release" % ((last_rise - released_us) / 1e6))
    print("ok: Vol + held %.2f s sent %d frames, none after the release" % (held, repeats))
    sent = [VOL_UP] * (1 + repeats)

    # The pointer leaving the button stops the repeat too (one frame, or two
    # if a slow machine let the first repeat come before the pointer left).
    ActionChains(driver).click_and_hold(vol_up).pause(0.1).move_by_offset(0, 300).perform()
    sent += [VOL_UP] * settled("Vol + pressed and left", len(sent))
    ActionChains(driver).release().perform()

    # The page being hidden (another app in front) stops it as well.
    ActionChains(driver).click_and_hold(vol_up).perform()
    time.sleep(0.2)
    driver.execute_script("Object.defineProperty(document, 'hidden', {value: true, configurable: true});"
                          "document.dispatchEvent(new Event('visibilitychange'))")
    sent += [VOL_UP] * settled("Vol + held, then the page hidden", len(sent))
    ActionChains(driver).release().perform()
    driver.execute_script("delete document.hidden")

    # The keyboard: Space on the focused Vol - is one press, and no repeat
    # once the key is up.
    vol_down = button("vol/down")
    driver.execute_script("arguments[0].focus()", vol_down)
    ActionChains(driver).key_down(Keys.SPACE).key_up(Keys.SPACE).perform()
    wait.until(lambda d: status.text == "Volume down: sent")
    time.sleep(0.8)
    sent.append(VOL_DOWN)
    expect_codes(sent, "Space on Vol -")

    # An input.
    ActionChains(driver).click(button("input/cd")).perform()
    wait.until(lambda d: status.text == "CD: sent")
    sent.append(CD)
    expect_codes(sent, "the CD input")
    driver.save_screenshot(os.path.join(OUT, "remote-phone.png"))

    # Dark by the system's preference.
    background = "return getComputedStyle(document.body).backgroundColor"
    light = driver.execute_script(background)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    dark = driver.execute_script(background)
    if dark == light:
        fail("the page stays %s when the system prefers dark" % light)
    time.sleep(0.3)  # the buttons' colour transition
    driver.save_screenshot(os.path.join(OUT, "remote-dark.png"))
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    # A free code from the folded section, decimal and hex; a code out of
    # range is refused on the page and sends nothing.
    driver.find_element(By.TAG_NAME, "summary").click()
    field = driver.find_element(By.ID, "code")
    send_code = driver.find_element(By.ID, "send-code")
    for text, code in (("688", DIMMER_HIGH), ("0x2b1", DIMMER_MID)):
        field.clear()
        field.send_keys(text)
        send_code.click()
        wait.until(lambda d: status.text.endswith(": sent") and status.text.startswith("Code %d " % code))
        sent.append(code)
    field.clear()
    field.send_keys("4096")
    send_code.click()
    wait.until(lambda d: field.get_attribute("aria-invalid") == "true")
    time.sleep(0.3)
    expect_codes(sent, "the code field")
    print("ok: tap, hold, leave, hide, keyboard, input and code field: %d frames, each on the line" % len(sent))

    # The service stopped: the next press says so.
    procs["sim"].send_signal(signal.SIGINT)
    procs["sim"].wait(10)
    down = driver.find_element(By.ID, "down")
    if down.is_displayed():
        fail("'not running' shown while the service ran")
    ActionChains(driver).click(vol_up).perform()
    wait.until(lambda d: down.is_displayed())
    if "not running" not in down.text or "not running" not in status.text:
        fail("the page does not say that the service is not running: '%s' / '%s'" % (down.text, status.text))
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(os.path.join(OUT, "remote-not-running.png"))

    # Held while the service is down: the first failure stops the repeat, so
    # the page makes one request, not one every 0.25 s.
    driver.execute_script("window.presses = 0; const f = window.fetch;"
                          "window.fetch = function () { window.presses++; return f.apply(this, arguments); }")
    ActionChains(driver).click_and_hold(vol_up).pause(1.5).release().perform()
    presses = driver.execute_script("return window.presses")
    if presses != 1:
        fail("Vol + held for 1.5 s while the service was down made %d requests, want 1" % presses)

    # And recovers once it is back.
    start_sim()
    ActionChains(driver).click(button("vol/mute")).perform()
    wait.until(lambda d: not down.is_displayed() and status.text == "Mute: sent")
    print("ok: 'not running' shown while the service was stopped (a hold then made one request), gone once it is back")
    print("screenshots: %s/remote-phone.png, remote-dark.png, remote-not-running.png" % OUT)


try:
    main()
finally:
    cleanup()
