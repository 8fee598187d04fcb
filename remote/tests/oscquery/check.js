// An OSC app's view of the amplifier, through the npm package oscquery, a
// client nobody on this project wrote:
//   node check.js BIN_DIR WORK_DIR [discover]
// Reads HOST_INFO and the tree from tavo-amp-remote's OSCQuery listener
// (127.0.0.1:9137) as the client's queryNewService does, checks that it
// lists exactly the thirteen commands, each an impulse ("N") that may be
// sent to, sends each one with liblo's oscsend (type tag ",N") to the port
// HOST_INFO names, and checks what tavo-amp-sim did: its console
// (WORK_DIR/sim.out) names each code once, in order, and its waveform record
// (WORK_DIR/line.vcd, read with BIN_DIR/tavo-vcd-frames) holds one frame per
// message with that code's 1 bits. With
// "discover", the client's DNS-SD discovery (_oscjson._tcp, answered by
// avahi-daemon) must then find the same listener.
"use strict";
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const { OSCQueryDiscovery } = require("oscquery");

const [binDir, work, mode] = process.argv.slice(2);
const vcd = work + "/line.vcd";

// The README's address table: the commands an app must list, and their codes.
const expected = {
  "/tavo/amp/input/tape": 0x070,
  "/tavo/amp/input/md": 0x030,
  "/tavo/amp/input/cd": 0x020,
  "/tavo/amp/input/cdr": 0x130,
  "/tavo/amp/input/dvd": 0x120,
  "/tavo/amp/input/hdd": 0x170,
  "/tavo/amp/input/video": 0x1a0,
  "/tavo/amp/vol/up": 0x1a2,
  "/tavo/amp/vol/down": 0x1a3,
  "/tavo/amp/vol/mute": 0x1a4,
  "/tavo/amp/vol/unmute": 0x1a5,
  "/tavo/amp/power/on": 0x1af,
  "/tavo/amp/power/off": 0x1ae,
};
const name = "Amplifier on " + os.hostname();

let failures = 0;
function check(ok, what) {
  console.log((ok ? "ok: " : "FAIL: ") + what);
  if (!ok) failures++;
}

// What the client made of a service: its host info and its methods.
function checkService(service, how) {
  const info = service.hostInfo;
  check(info.name === name, `${how}: HOST_INFO NAME is "${name}" (got ${JSON.stringify(info.name)})`);
  check(info.oscPort === 9137, `${how}: OSC_PORT is the number 9137 (got ${JSON.stringify(info.oscPort)})`);
  check(info.oscTransport === "UDP", `${how}: OSC_TRANSPORT is UDP`);
  check(info.oscIp === undefined && info.wsIp === undefined && info.wsPort === undefined,
        `${how}: no OSC_IP, no WebSocket`);
  const methods = service.flat();
  const paths = methods.map((m) => m.full_path).sort();
  check(JSON.stringify(paths) === JSON.stringify(Object.keys(expected).sort()),
        `${how}: exactly the thirteen commands (got ${paths.join(" ")})`);
  for (const m of methods) {
    const types = (m.arguments || []).map((a) => a.type);
    check(JSON.stringify(types) === '["N"]' && m.access === 2 && typeof m.description === "string",
          `${how}: ${m.full_path} is an impulse one may send to, with a description (${JSON.stringify(m)})`);
  }
  return methods;
}

// The codes the service's console names ("Sent code: 1a2"), in order.
function consoleCodes() {
  return fs.readFileSync(work + "/sim.out", "utf8").split("\n")
    .filter((l) => l.startsWith("Sent code: ")).map((l) => parseInt(l.slice(11), 16));
}

function frames() {
  return execFileSync(binDir + "/tavo-vcd-frames", [vcd], { encoding: "utf8" })
    .split("\n").filter((l) => l.trim() !== "").map((l) => parseInt(l.trim().split(/\s+/)[1], 16));
}

async function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function main() {
  const discovery = new OSCQueryDiscovery();
  const service = await discovery.queryNewService("127.0.0.1", 9137);
  const methods = checkService(service, "queryNewService");

  // Each button, once, in the order the tree lists them.
  const sent = [];
  for (const m of methods) {
    if (!(m.full_path in expected)) continue;
    const before = consoleCodes().length;
    execFileSync("oscsend", ["127.0.0.1", String(service.hostInfo.oscPort), m.full_path, "N"]);
    sent.push(expected[m.full_path]);
    // The frame is 50 to 62 ms long; its line comes once it has been sent.
    for (let i = 0; i < 400 && consoleCodes().length === before; i++) await sleep(25);
  }
  await sleep(300);  // no frame more
  const hex = (codes) => codes.map((c) => c.toString(16)).join(" ");
  check(hex(consoleCodes()) === hex(sent), `the console names each code once, in order: ${hex(consoleCodes())}`);
  const got = frames();
  check(got.length === sent.length, `one frame per message (${got.length} frames for ${sent.length} messages)`);
  // A late wake-up can stretch a 0 bit's low into a 1's: every 1 bit must be there.
  for (let i = 0; i < Math.min(got.length, sent.length); i++)
    check((got[i] & sent[i]) === sent[i] && (got[i] & ~0xfff) === 0,
          `frame ${i}: 0x${sent[i].toString(16)} (read 0x${got[i].toString(16)})`);

  if (mode === "discover") {
    // The DNS-SD name the record carries, as the client's browser saw it.
    const names = [];
    const handleUp = discovery._handleUp;
    discovery._handleUp = function (s) { names.push(s.name); return handleUp.call(this, s); };
    const found = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), 30000);
      discovery.on("up", (s) => { clearTimeout(timer); resolve(s); });
      discovery.start();
    });
    discovery.stop();
    check(found !== null, "DNS-SD: the client's discovery finds an _oscjson._tcp service within 30 s");
    if (found) {
      check(found.port === 9137, `DNS-SD: the record's port is 9137 (got ${found.port} at ${found.address})`);
      check(names.includes(name), `DNS-SD: the record is named "${name}" (got ${JSON.stringify(names)})`);
      checkService(found, "discovered");
    }
  }
  console.log(failures === 0 ? "all checks passed" : `${failures} checks failed`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((err) => {
  console.log("FAIL: " + (err && err.stack ? err.stack : err));
  process.exit(1);
});
