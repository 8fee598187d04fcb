#!/usr/bin/python3
"""The remote's page in a real browser (headless Chromium over WebDriver) at a
phone's size, in front of the real remote and the simulated service:

    remote/tests/browser_test.py BIN_DIR OUT_DIR [AXE_JS [LIGHTHOUSE_CLI]]

Run it in a private network namespace with the loopback up (the stage
tests/stages/31-remote-browser.sh does): it starts tavo-amp-sim on UDP 9137
and tavo-amp-remote on TCP 9138 there, and kills both at the end. Every
press is checked on the line: the service's console names its code and the
waveform record (read back by tavo-vcd-frames) holds its frame.

Beside the presses, the page in the hand: no state change moves a control
(every control's box, at 360 x 640 and 390 x 844, and the tap sequence that
once landed on the wrong key), the page learns whether tavo-amp listens
without sending a code, its words claim no more than the remote knows,
a press's answer shows on its key in more than colour, a key's own
auto-repeat sends nothing, test mode asks first, the manifest and icons are
served and valid, and (with AXE_JS, axe-core's axe.min.js) axe finds
nothing, light and dark, "More" open and closed. With LIGHTHOUSE_CLI
(lighthouse's cli/index.js) it prints Lighthouse's mobile scores too, and
fails on an accessibility, best-practices or SEO score under 100.

Leaves remote-phone.png (the page at 390 x 844), remote-dark.png,
remote-not-running.png, remote-small.png (360 x 640) and remote-large-font.png
(360 wide, root font at 200 %) in OUT_DIR."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

BIN, OUT = sys.argv[1], sys.argv[2]
AXE = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
LIGHTHOUSE = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
URL = "http://localhost:9138/"
# The codes on the line, as the README lists them.
VOL_UP, VOL_DOWN, CD, DIMMER_HIGH, DIMMER_MID = 0x1A2, 0x1A3, 0x020, 0x2B0, 0x2B1
POWER_OFF, MUTE, TEST_MODE = 0x1AE, 0x1A4, 0x421
PAGE_LIMIT = 30 * 1024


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
vcds = []  # one record per start of the service
console = open(os.path.join(work, "sim.out"), "w+")
procs = {}
driver = None
sent = []  # every code the page has sent, in order


def console_codes():
    console.flush()
    with open(console.name) as f:
        return [int(line.split(": ")[1], 16) for line in f if line.startswith("Sent code: ")]


def frames():
    """(header rise in us, code) of every frame recorded, over every start."""
    out = ""
    for vcd in vcds:
        out += subprocess.run([os.path.join(BIN, "tavo-vcd-frames"), vcd], check=True,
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


def expect_no_new_frames(what):
    """Nothing on the line beyond what the page has pressed (a frame in
    flight would reach the console within 0.1 s)."""
    time.sleep(0.2)
    if console_codes() != sent or len(frames()) != len(sent):
        fail("%s moved the line: %s, want %s" % (what, [hex(c) for c in console_codes()], [hex(c) for c in sent]))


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
    vcds.append(os.path.join(work, "line%d.vcd" % len(vcds)))
    procs["sim"] = subprocess.Popen([os.path.join(BIN, "tavo-amp-sim"), "--vcd", vcds[-1]], stdout=console)
    wait_until("tavo-amp-sim on UDP 9137",
               lambda: any(":23B1 " in open(t).read() for t in ("/proc/net/udp", "/proc/net/udp6")))


def stop_sim():
    procs["sim"].send_signal(signal.SIGINT)
    procs["sim"].wait(10)


def browser():
    chrome = shutil.which("chromium") or fail("chromium is not installed")
    driver_exe = shutil.which("chromedriver") or fail("chromedriver (chromium-driver) is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chrome
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=390,844",
                 "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    service = DriverService(driver_exe, log_path=os.path.join(OUT, "chromedriver.log"))
    d = webdriver.Chrome(service=service, options=options)
    d.set_page_load_timeout(20)
    d.set_script_timeout(30)
    return d


def phone(width, height):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 2, "mobile": True})
    wait_until("a %d px wide viewport" % width, lambda: driver.execute_script("return innerWidth") == width)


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


def button(command):
    return driver.find_element(By.CSS_SELECTOR, 'button[data-command="%s"]' % command)


def text_of(element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).textContent.trim()", element_id)


def service_state():
    return driver.execute_script("const s = document.getElementById('service'); return s && s.dataset.state")


def wait_service(state, what, limit=10.0):
    wait_until("%s (the page showing tavo-amp %s)" % (what, state), lambda: service_state() == state, limit)


# Every control's box on the page (buttons, the field, "More"), rounded to
# 1/4 px: a state change may change none.
BOXES = """return [...document.querySelectorAll('main button, input, summary')].map(e => {
  const r = e.getBoundingClientRect();
  return [e.id || e.dataset.command || e.tagName, ...[r.x, r.y, r.width, r.height].map(v => Math.round(v * 4) / 4)];
})"""


def tap_at(x, y):
    """A tap at a spot on the screen, whatever lies there now."""
    action = ActionBuilder(driver)
    action.pointer_action.move_to_location(x, y).click()
    action.perform()


def fake_answers(status, body):
    """Presses get this answer from a stand-in for the remote, in the page:
    a status and body, "full" (503 with Retry-After, as the remote answers
    when every connection has a request under way), "hang" (no answer until
    the page gives up) or "refused" (no connection)."""
    driver.execute_script("""
      window.fakeStatus = arguments[0]; window.fakeBody = arguments[1];
      window.realFetch = window.realFetch || window.fetch;
      window.fetch = function (url, init) {
        if (url !== '/api/send') return window.realFetch(url, init);
        if (fakeStatus === 'hang') return new Promise(function (_, no) {
          init.signal.addEventListener('abort', function () { no(new DOMException('gone', 'AbortError')); });
        });
        if (fakeStatus === 'refused') return Promise.reject(new TypeError('Failed to fetch'));
        const headers = {'Content-Type': 'application/json'};
        if (fakeStatus === 'full') headers['Retry-After'] = '1';
        return Promise.resolve(new Response(fakeBody, {status: fakeStatus === 'full' ? 503 : fakeStatus, headers: headers}));
      };""", status, body)


def real_answers():
    driver.execute_script("if (window.realFetch) window.fetch = window.realFetch")


def after_content(element):
    return driver.execute_script("return getComputedStyle(arguments[0], '::after').content", element)


def contrast(a, b):
    def lum(rgb):
        c = [v / 255 for v in rgb]
        c = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in c]
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
    hi, lo = sorted((lum(a), lum(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def rgb(css):
    return [int(float(v)) for v in css[css.index("(") + 1:css.index(")")].split(",")[:3]]


def dark(on):
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": "dark" if on else "light"}]})
    time.sleep(0.3)  # the buttons' colour transition


def more(open_):
    driver.execute_script("document.querySelector('details').open = arguments[0]", open_)


def presses_basic(wait):
    """The presses themselves: tap, hold, leave, hide, keyboard, input, the
    code field, and "not running" while the service is stopped."""
    vol_up = button("vol/up")

    # One tap: one frame, and no repeat after it.
    ActionChains(driver).click(vol_up).perform()
    wait.until(lambda d: text_of("status") == "Volume up: handed to the service")
    time.sleep(0.8)
    sent.append(VOL_UP)
    expect_codes(sent, "one tap of Vol +")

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
    sent.extend([VOL_UP] * repeats)
    expect_codes(sent, "Vol + held")
    last_rise = frames()[-1][0]
    if last_rise > released_us + 1_000_000:
        fail("a frame began %.2f s after the release" % ((last_rise - released_us) / 1e6))
    print("ok: Vol + held %.2f s sent %d frames, none after the release" % (held, repeats))

    # The pointer leaving the button stops the repeat too (one frame, or two
    # if a slow machine let the first repeat come before the pointer left).
    ActionChains(driver).click_and_hold(vol_up).pause(0.1).move_by_offset(0, 300).perform()
    sent.extend([VOL_UP] * settled("Vol + pressed and left", len(sent)))
    ActionChains(driver).release().perform()

    # The page being hidden (another app in front) stops it as well.
    ActionChains(driver).click_and_hold(vol_up).perform()
    time.sleep(0.2)
    driver.execute_script("Object.defineProperty(document, 'hidden', {value: true, configurable: true});"
                          "document.dispatchEvent(new Event('visibilitychange'))")
    sent.extend([VOL_UP] * settled("Vol + held, then the page hidden", len(sent)))
    ActionChains(driver).release().perform()
    driver.execute_script("delete document.hidden; document.dispatchEvent(new Event('visibilitychange'))")

    # The keyboard: Space on the focused Vol - is one press, and no repeat
    # once the key is up.
    vol_down = button("vol/down")
    driver.execute_script("arguments[0].focus()", vol_down)
    ActionChains(driver).key_down(Keys.SPACE).key_up(Keys.SPACE).perform()
    wait.until(lambda d: text_of("status") == "Volume down: handed to the service")
    time.sleep(0.8)
    sent.append(VOL_DOWN)
    expect_codes(sent, "Space on Vol -")

    # An input.
    ActionChains(driver).click(button("input/cd")).perform()
    wait.until(lambda d: text_of("status") == "CD: handed to the service")
    sent.append(CD)
    expect_codes(sent, "the CD input")
    driver.execute_script("window.scrollTo(0, 0)")
    time.sleep(1.6)  # the key's mark fades
    driver.save_screenshot(os.path.join(OUT, "remote-phone.png"))

    # Dark by the system's preference.
    background = "return getComputedStyle(document.body).backgroundColor"
    light = driver.execute_script(background)
    dark(True)
    if driver.execute_script(background) == light:
        fail("the page stays %s when the system prefers dark" % light)
    driver.save_screenshot(os.path.join(OUT, "remote-dark.png"))
    dark(False)

    # A free code from the folded section, decimal and hex; a code out of
    # range is refused on the page and sends nothing. The answer shows
    # under the field.
    driver.find_element(By.TAG_NAME, "summary").click()
    field = driver.find_element(By.ID, "code")
    send_code = driver.find_element(By.ID, "send-code")
    for text, code in (("688", DIMMER_HIGH), ("0x2b1", DIMMER_MID)):
        field.clear()
        field.send_keys(text)
        send_code.click()
        wait.until(lambda d: text_of("code-note") == "Code %d (0x%03X): handed to the service" % (code, code))
        sent.append(code)
    field.clear()
    field.send_keys("4096")
    send_code.click()
    wait.until(lambda d: field.get_attribute("aria-invalid") == "true")
    time.sleep(0.3)
    expect_codes(sent, "the code field")
    more(False)
    print("ok: tap, hold, leave, hide, keyboard, input and code field: %d frames, each on the line" % len(sent))

    # The service stopped: the next press says so.
    stop_sim()
    ActionChains(driver).click(vol_up).perform()
    down = driver.find_element(By.ID, "down")
    wait.until(lambda d: down.is_displayed() and "not running" in text_of("status"))
    if "not running" not in down.text:
        fail("the page does not say that the service is not running: '%s'" % down.text)
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(os.path.join(OUT, "remote-not-running.png"))

    # Held while the service is down: the first failure stops the repeat, so
    # the page makes one request, not one every 0.25 s.
    driver.execute_script("window.presses = 0; const f = window.fetch;"
                          "window.fetch = function (url) { if (url === '/api/send') window.presses++;"
                          " return f.apply(this, arguments); }")
    ActionChains(driver).click_and_hold(vol_up).pause(1.5).release().perform()
    presses = driver.execute_script("return window.presses")
    if presses != 1:
        fail("Vol + held for 1.5 s while the service was down made %d requests, want 1" % presses)

    # And recovers once it is back.
    start_sim()
    ActionChains(driver).click(button("vol/mute")).perform()
    wait.until(lambda d: not down.is_displayed() and text_of("status") == "Mute: handed to the service")
    sent.append(MUTE)
    expect_codes(sent, "Mute once the service is back")
    print("ok: 'not running' shown while the service was stopped (a hold then made one request), gone once it is back")


def knows_at_once():
    """The page says whether presses can reach tavo-amp when it opens, when
    it is shown again and on its own a few seconds after a change, and
    learns it without a frame on the line."""
    driver.get(URL)
    wait_service("listening", "the page opened with tavo-amp running")
    stop_sim()
    wait_service("down", "tavo-amp stopped, no press")
    driver.get(URL)
    wait_service("down", "the page reopened with tavo-amp stopped")
    start_sim()
    wait_service("listening", "tavo-amp started again, no press")
    # Hidden, it does not ask; shown again, it asks at once.
    driver.execute_script("Object.defineProperty(document, 'hidden', {value: true, configurable: true});"
                          "document.dispatchEvent(new Event('visibilitychange'))")
    time.sleep(0.5)
    stop_sim()
    time.sleep(4.0)
    if service_state() != "listening":
        fail("the hidden page asked about tavo-amp (it shows %s)" % service_state())
    driver.execute_script("delete document.hidden; document.dispatchEvent(new Event('visibilitychange'))")
    wait_service("down", "the page shown again")
    start_sim()
    wait_service("listening", "tavo-amp back")
    expect_no_new_frames("learning whether tavo-amp listens")
    print("ok: the page showed tavo-amp's state on opening, on its own and when shown again; no frame on the line")


def never_moves(wait):
    """No state change moves a control, at 360 x 640 and 390 x 844: the
    banner, the status line, a press's mark, the code field's error. And the
    taps that once sent Off, then Tape, send Off twice."""
    for width, height in ((360, 640), (390, 844)):
        phone(width, height)
        driver.get(URL)
        wait_service("listening", "the page at %dx%d" % (width, height))
        more(True)
        base = driver.execute_script(BOXES)
        field = driver.find_element(By.ID, "code")

        def same(what):
            now = driver.execute_script(BOXES)
            moved = [(a, b) for a, b in zip(base, now) if a != b]
            if len(now) != len(base) or moved:
                fail("at %dx%d, %s moved controls: %s" % (width, height, what, moved[:3]))

        stop_sim()
        wait_service("down", "tavo-amp stopped")
        same("the 'not running' banner")
        ActionChains(driver).click(button("input/cd")).perform()
        wait.until(lambda d: "not running" in text_of("status"))
        driver.execute_script("window.scrollTo(0, 0)")
        same("a refused press's mark and words")
        field.clear()
        field.send_keys("5000")
        driver.execute_script("document.getElementById('code-form').requestSubmit()")
        wait.until(lambda d: field.get_attribute("aria-invalid") == "true")
        driver.execute_script("window.scrollTo(0, 0)")
        same("the code field's error")
        start_sim()
        wait_service("listening", "tavo-amp back")
        same("the banner going")
        field.clear()
        field.send_keys("0x2b0")
        driver.execute_script("document.getElementById('code-form').requestSubmit()")
        wait.until(lambda d: text_of("code-note").endswith("handed to the service"))
        sent.append(DIMMER_HIGH)
        driver.execute_script("window.scrollTo(0, 0)")
        ActionChains(driver).click(button("input/cd")).perform()
        wait.until(lambda d: text_of("status") == "CD: handed to the service")
        sent.append(CD)
        driver.execute_script("window.scrollTo(0, 0)")
        same("a press's mark and words")
        fake_answers(502, '{"error":"sendto 127.0.0.1:9137: Network is unreachable, and a long reason besides"}')
        ActionChains(driver).click(button("input/md")).perform()
        wait.until(lambda d: "Network is unreachable" in text_of("status"))
        real_answers()
        driver.execute_script("window.scrollTo(0, 0)")
        same("a long reason")
        time.sleep(4.2)  # every mark gone
        same("the marks fading")
        if width == 360:
            driver.save_screenshot(os.path.join(OUT, "remote-small.png"))
        expect_codes(sent, "the state changes at %dx%d" % (width, height))

        # The sequence that once went wrong: the service stopped, CD refused;
        # the service back, two taps on Off at the same spot.
        more(False)
        driver.execute_script("window.scrollTo(0, 0)")
        stop_sim()
        ActionChains(driver).click(button("input/cd")).perform()
        wait.until(lambda d: "not running" in text_of("status"))
        off = driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                    "return [r.x + r.width / 2, r.y + r.height / 2]", button("power/off"))
        start_sim()
        tap_at(*off)
        wait.until(lambda d: text_of("status") == "Off: handed to the service")
        tap_at(*off)
        sent.extend([POWER_OFF, POWER_OFF])
        expect_codes(sent, "two taps on Off at %dx%d after 'not running'" % (width, height))
    phone(390, 844)
    print("ok: no control moved across the state changes at 360x640 and 390x844; Off tapped twice sent Off twice")


def honest_words(wait):
    """The words claim what the remote knows: handed to the service, not heard
    by the amplifier; and each refusal in its own words, on the key too."""
    driver.get(URL)
    wait_service("listening", "the page")
    if "amplifier does not answer" not in text_of("status"):
        fail("the page does not say that the amplifier does not answer: '%s'" % text_of("status"))
    mute = button("vol/mute")
    driver.execute_script("window.buzzes = 0; navigator.vibrate = function () { window.buzzes++; return true; }")

    # A stopped (SIGSTOP) but listening service: the datagram waits in its
    # socket, and the page says only that it was handed over.
    procs["sim"].send_signal(signal.SIGSTOP)
    try:
        ActionChains(driver).click(mute).perform()
        wait.until(lambda d: text_of("status").startswith("Mute: "))
        said = text_of("status")
    finally:
        procs["sim"].send_signal(signal.SIGCONT)
    if said != "Mute: handed to the service":
        fail("a press to a stopped service said '%s', want 'Mute: handed to the service'" % said)
    sent.append(MUTE)
    expect_codes(sent, "Mute to a stopped service, then continued")
    if after_content(mute) != '"\u2713"':
        fail("a press handed over shows %s on its key, want a check mark" % after_content(mute))
    ok_border = driver.execute_script("return getComputedStyle(arguments[0]).borderTopStyle", mute)
    if driver.execute_script("return window.buzzes") != 1:
        fail("a press did not vibrate once (%s)" % driver.execute_script("return window.buzzes"))

    # Each answer the remote can give, on the key and in words.
    cd = button("input/cd")
    for answer, body, want, mark in (
            (503, '{"error":"tavo-amp is not running"}', "CD: not sent: tavo-amp is not running", "\u2715"),
            (408, '{"error":"waited too long"}', "CD: not sent (remote busy)", "\u2715"),
            ("full", '{"error":"the remote is busy"}', "CD: not sent (remote busy)", "\u2715"),
            (502, '{"error":"sendto: No buffer space available"}', "CD: not sent: sendto: No buffer space available", "\u2715"),
            ("refused", "", "CD: not sent: no connection to the remote", "\u2715")):
        fake_answers(answer, body)
        ActionChains(driver).click(cd).perform()
        wait.until(lambda d: text_of("status") == want, "the page's words for %s" % answer)
        if after_content(cd) != '"%s"' % mark:
            fail("%s shows %s on the key, want %s" % (answer, after_content(cd), mark))
        if driver.execute_script("return getComputedStyle(arguments[0]).borderTopStyle", cd) == ok_border:
            fail("%s: the key's border has the same pattern as a press handed over" % answer)
    # No answer: the page waits 4 s (never less), then says it does not know.
    fake_answers("hang", "")
    asked = time.monotonic()
    ActionChains(driver).click(cd).perform()
    time.sleep(3.5)
    if text_of("status").startswith("CD: no answer"):
        fail("the page gave up on a press after %.1f s, want 4 s" % (time.monotonic() - asked))
    wait.until(lambda d: text_of("status") == "CD: no answer from the remote in 4 s: it may or may not have been sent")
    real_answers()
    expect_no_new_frames("the stand-in answers")

    # The code field's answer is next to the field, on the screen.
    more(True)
    field = driver.find_element(By.ID, "code")
    driver.execute_script("arguments[0].scrollIntoView({block: 'end'})", driver.find_element(By.ID, "code-note"))
    field.clear()
    field.send_keys("70000\n")
    wait.until(lambda d: field.get_attribute("aria-invalid") == "true")
    box = driver.execute_script("const r = document.getElementById('code-note').getBoundingClientRect();"
                                "const f = document.getElementById('code').getBoundingClientRect();"
                                "return [r.top, r.bottom, f.bottom, innerHeight]")
    if not (0 <= box[0] and box[1] <= box[3] + 1 and box[0] - box[2] < 80):
        fail("the code field's error is not beside the field on the screen: %s" % box)
    if "Enter a code" not in text_of("code-note"):
        fail("the code field's error says '%s'" % text_of("code-note"))
    more(False)
    print("ok: 'handed to the service' (a stopped service took the press 2 s later), each refusal in words and"
          " with a mark on its key, a vibration, the code field's error beside it")


def no_key_repeat(wait):
    """A key held down on an ordinary button, or in the code field, is one
    press: its auto-repeat sends nothing."""
    driver.get(URL)
    wait_service("listening", "the page")

    def hold_enter(element):
        driver.execute_script("arguments[0].focus()", element)
        key = {"key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13, "nativeVirtualKeyCode": 13}
        for i in range(16):
            driver.execute_cdp_cmd("Input.dispatchKeyEvent",
                                   dict(key, type="keyDown", text="\r", autoRepeat=i > 0))
        driver.execute_cdp_cmd("Input.dispatchKeyEvent", dict(key, type="keyUp"))

    hold_enter(button("vol/mute"))
    sent.append(MUTE)
    time.sleep(0.8)
    expect_codes(sent, "Enter held on Mute (16 key downs)")
    more(True)
    field = driver.find_element(By.ID, "code")
    field.clear()
    field.send_keys("688")
    hold_enter(field)
    sent.append(DIMMER_HIGH)
    time.sleep(0.8)
    expect_codes(sent, "Enter held in the code field")
    more(False)
    print("ok: Enter held (16 key downs) on Mute and in the code field: one frame each")


def test_mode_asks(wait):
    """Test mode asks before it sends."""
    driver.get(URL)
    wait_service("listening", "the page")
    more(True)
    test = button("test")
    dialog = driver.find_element(By.ID, "confirm")
    test.click()
    wait.until(lambda d: dialog.get_attribute("open") is not None, "Test mode asking first")
    expect_no_new_frames("Test mode, before the answer")
    driver.find_element(By.ID, "confirm-no").click()
    wait.until(lambda d: dialog.get_attribute("open") is None)
    expect_no_new_frames("Test mode, cancelled")
    test.click()
    wait.until(lambda d: dialog.get_attribute("open") is not None)
    driver.find_element(By.ID, "confirm-yes").click()
    wait.until(lambda d: text_of("status") == "Test mode: handed to the service")
    sent.append(TEST_MODE)
    expect_codes(sent, "Test mode, confirmed")
    more(False)
    print("ok: Test mode asks first; cancelled it sends nothing, confirmed one frame")


def accessible():
    """axe-core finds nothing, light and dark, More open and closed; dark
    keys' borders at least 3:1 against the page; at 360 px with the root
    font at 200 % nothing scrolls sideways; headings are words."""
    driver.get(URL)
    wait_service("listening", "the page")
    if AXE:
        with open(AXE) as f:
            axe = f.read()
        for scheme in (False, True):
            dark(scheme)
            for open_ in (False, True):
                driver.execute_script(axe)
                more(open_)
                found = driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "const rules = {};"  # the experimental rules too (names that differ from the label)
                    "axe.getRules(['experimental']).forEach(r => { rules[r.ruleId] = {enabled: true}; });"
                    "axe.run(document, {rules: rules}).then(r => done(r.violations.map(v => v.id + ' (' + v.impact + '): '"
                    " + v.nodes.map(n => n.target.join(' ')).join(', '))), e => done(['axe: ' + e]))")
                if found:
                    fail("axe, %s, More %s: %s" % ("dark" if scheme else "light",
                                                   "open" if open_ else "closed", "; ".join(found)))
        print("ok: axe-core %s (with its experimental rules): no violation, light and dark, More open and closed"
              % driver.execute_script("return axe.version"))
    else:
        print("skipped: axe-core (no axe.min.js given)")

    dark(True)
    page = rgb(driver.execute_script("return getComputedStyle(document.body).backgroundColor"))
    edge = rgb(driver.execute_script("return getComputedStyle(arguments[0]).borderTopColor", button("input/cd")))
    if contrast(page, edge) < 3.0:
        fail("dark keys' borders %s are %.2f:1 against the page %s, want 3:1" % (edge, contrast(page, edge), page))
    dark(False)

    upper = driver.execute_script("return [...document.querySelectorAll('h1, h2')]"
                                  ".filter(h => getComputedStyle(h).textTransform !== 'none').map(h => h.textContent)")
    if upper:
        fail("headings in capitals, which a screen reader may spell: %s" % upper)

    phone(360, 640)
    driver.execute_script("document.documentElement.style.fontSize = '200%'")
    for open_ in (False, True):
        more(open_)
        wide = driver.execute_script("return document.documentElement.scrollWidth")
        if wide > 360:
            fail("with the root font at 200 %%, More %s, the page is %d px wide at 360" %
                 ("open" if open_ else "closed", wide))
    more(False)
    driver.save_screenshot(os.path.join(OUT, "remote-large-font.png"))
    driver.execute_script("document.documentElement.style.fontSize = ''")
    phone(390, 844)
    print("ok: dark borders %.2f:1, headings in words, no sideways scrolling at 360 px with a 200 %% font"
          % contrast(page, edge))


def fetch(path):
    with urllib.request.urlopen(URL.rstrip("/") + path, timeout=10) as r:
        return r.headers.get("Content-Type"), r.read()


def image_sizes(kind, data):
    """The pixel sizes a PNG or ICO file holds."""
    if kind == "image/png":
        if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
            fail("not a PNG file")
        return {"%dx%d" % struct.unpack(">II", data[16:24])}
    if kind == "image/x-icon":
        reserved, kind_, count = struct.unpack("<HHH", data[:6])
        if reserved != 0 or kind_ != 1:
            fail("not an ICO file")
        sizes = set()
        for i in range(count):
            w, h, _, _, _, _, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
            if offset + length > len(data):
                fail("an ICO entry runs past the file's end")
            sizes.add("%dx%d" % (w or 256, h or 256))
        return sizes
    fail("an icon of type %s" % kind)


def installable():
    """The manifest parses (as the browser reads it) and every icon it and
    the page name is served with its type and pixel size; the page stays
    small, its icons outside it."""
    driver.get(URL)
    got = driver.execute_cdp_cmd("Page.getAppManifest", {})
    if got.get("errors") or not got.get("data"):
        fail("the browser read the manifest with errors: %s" % got.get("errors"))
    kind, data = fetch("/manifest.webmanifest")
    if kind != "application/manifest+json":
        fail("the manifest is served as %s" % kind)
    manifest = json.loads(data)
    for key in ("name", "short_name", "start_url", "display", "theme_color", "background_color"):
        if not manifest.get(key):
            fail("the manifest has no %s" % key)
    icons = [(i["src"], i["type"], i["sizes"]) for i in manifest["icons"]]
    icons += [(driver.execute_script("return new URL(arguments[0].href).pathname", link),
               link.get_attribute("type") or ("image/x-icon" if link.get_attribute("href").endswith(".ico")
                                              else "image/png"),
               link.get_attribute("sizes") or "180x180")
              for link in driver.find_elements(By.CSS_SELECTOR, "link[rel~=icon], link[rel=apple-touch-icon]")]
    for src, want_type, want_sizes in icons:
        kind, data = fetch(src)
        if kind != want_type:
            fail("%s is served as %s, want %s" % (src, kind, want_type))
        if image_sizes(kind, data) != set(want_sizes.split()):
            fail("%s holds %s, want %s" % (src, image_sizes(kind, data), want_sizes))
    largest = max(int(s.split("x")[0]) for _, _, sizes in icons for s in sizes.split())
    if largest < 512 or not any("192x192" in s for _, _, s in icons) or fetch("/favicon.ico")[0] != "image/x-icon":
        fail("icons of 192 and 512 px and /favicon.ico are wanted")
    _, page = fetch("/")
    if len(page) > PAGE_LIMIT:
        fail("the page is %d bytes, more than %d" % (len(page), PAGE_LIMIT))
    print("ok: the manifest parses, %d icons served with their types and sizes; the page is %d bytes"
          % (len(icons), len(page)))


def lighthouse():
    """Lighthouse's mobile scores for the page."""
    report = os.path.join(OUT, "lighthouse.json")
    flags = "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking" \
            " --disable-component-update --disable-sync --disable-dev-shm-usage" \
            " --user-data-dir=" + os.path.join(work, "lighthouse-profile")
    if os.geteuid() == 0:
        flags += " --no-sandbox"
    env = dict(os.environ, CHROME_PATH=shutil.which("chromium"))
    subprocess.run(["node", LIGHTHOUSE, URL, "--quiet", "--output=json", "--output-path=" + report,
                    "--only-categories=performance,accessibility,best-practices,seo",
                    "--chrome-flags=" + flags], check=True, env=env, timeout=240)
    with open(report) as f:
        categories = json.load(f)["categories"]
    scores = {k: round(v["score"] * 100) for k, v in categories.items()}
    print("lighthouse (mobile): " + ", ".join("%s %d" % kv for kv in scores.items()))
    low = [k for k in ("accessibility", "best-practices", "seo") if scores[k] < 100]
    if low:
        fail("Lighthouse scores under 100: %s (%s)" % (low, report))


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
    phone(390, 844)
    wait = WebDriverWait(driver, 10)
    wait.until(lambda d: d.title == "Amplifier remote")

    # Every button has a name a screen reader can say.
    unnamed = driver.execute_script(
        "return [...document.querySelectorAll('button')]"
        ".filter(b => !(b.getAttribute('aria-label') || b.textContent.trim())).length")
    if unnamed:
        fail("%d buttons without a name" % unnamed)

    presses_basic(wait)
    knows_at_once()
    never_moves(wait)
    honest_words(wait)
    no_key_repeat(wait)
    test_mode_asks(wait)
    accessible()
    installable()
    expect_codes(sent, "the whole test")
    if LIGHTHOUSE:
        lighthouse()
    print("screenshots: %s/remote-phone.png, remote-dark.png, remote-not-running.png, remote-small.png,"
          " remote-large-font.png" % OUT)


try:
    main()
except BaseException:
    if driver is not None:
        driver.save_screenshot(os.path.join(OUT, "remote-failed.png"))
        print("the page when the test failed: %s/remote-failed.png" % OUT, file=sys.stderr)
    raise
finally:
    cleanup()
