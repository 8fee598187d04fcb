// Fuzz target: the dispatcher with the service's own limits (64 calls and
// 256 KiB of call bytes, 256 bundles and 512 KiB waiting, time tags
// honoured) on a fake wall clock that the input moves. The input is a
// script, not a datagram: each step moves the clock, hands over a message, a
// bundle (due ahead, past or at once, with nested bundles), a burst of
// messages or of bundles, or drains the dispatcher on this thread. Every
// queued call runs the script on from where it stands until a "return"
// step, so datagrams also arrive while a call runs, as they do while a frame
// goes out; that is what walks the call ring round and fills it. Messages
// carry up to 64 KiB, so the byte bounds are met, pages are given back, and
// bundles are packed as others leave the store.
//
// Checked for every input: each call's message is intact (its id known, its
// padding as written); no call runs before the time tag of the bundle it
// came in; no message runs twice; and once the clock has moved past every
// time tag and the dispatcher is drained, every message asked for ran or was
// counted as dropped (exactly so when no bundle was dropped). Drops are told
// to a report that now and then cannot be written.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "osc/packet.hpp"
#include "osc/timetag.hpp"
#include "service/dispatcher.hpp"
#include "tests/support/osc_encode.hpp"

namespace {

using namespace tavo;
using SysClock = std::chrono::system_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "timed_fuzz: %s\n", what);
  std::abort();
}

constexpr std::size_t kLargestDatagram = 65'535;
constexpr const char* kCode = "/tavo/amp/code";
constexpr std::int64_t kImmediate = std::numeric_limits<std::int64_t>::min();

// The input, read a byte at a time; past its end every read is 0.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
};

struct Asked {
  std::int64_t dueNs;  // the time tag of the bundle it came in, kImmediate for none
  bool ran = false;
};

// One run: the clock, the dispatcher and what was asked of it.
struct Run {
  Script script;
  SysClock::time_point now;
  Dispatcher d;
  std::vector<Asked> asked;  // by id
  bool inCall = false;
};

Run* current = nullptr;

// Message `id`'s padding: byte j is (31 id + 7 j) mod 256, that is 7 (j + o)
// with o = 31 id / 7 (mod 256; 183 is 7's inverse), taken from one table so
// that filling and checking 64 KiB are a copy and a compare.
constexpr std::size_t kMostPad = 65'536;
const std::byte* padOf(std::size_t id) {
  static const std::vector<std::byte> table = [] {
    std::vector<std::byte> t(kMostPad + 256);
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = static_cast<std::byte>((7 * k) & 0xFF);
    return t;
  }();
  return table.data() + (id * 31 * 183) % 256;
}

std::int64_t nsOf(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A message: to the code row (which records it) or to an address nothing
// matches, with `pad` bytes. The code row's carry their id and due time.
osc::Datagram message(Run& r, bool matched, std::size_t pad, std::int64_t dueNs) {
  const std::size_t id = r.asked.size();
  const std::span<const std::byte> bytes(padOf(id), pad);
  if (!matched) return osc::MessageBuilder("/tavo/amp/nothing").b(bytes).bytes();
  r.asked.push_back({dueNs});
  return osc::MessageBuilder(kCode).i(static_cast<std::int32_t>(id)).h(dueNs).b(bytes).bytes();
}

// A time tag `ms` milliseconds from now (at once for `immediate`).
osc::TimeTag tagIn(const Run& r, std::int64_t ms, bool immediate) {
  return immediate ? osc::TimeTag{1} : osc::fromSystemTime(r.now + std::chrono::milliseconds(ms));
}

// Hands a built datagram over, as the endpoint does after decoding it. One
// that outgrew a datagram is not sent: what it asked for is taken back.
void send(Run& r, const osc::Datagram& d, std::size_t askedBefore) {
  if (d.size() > kLargestDatagram) {
    r.asked.resize(askedBefore);
    return;
  }
  auto decoded = osc::decode(osc::Bytes(d.data(), d.size()));
  if (!decoded.ok()) {
    std::fprintf(stderr, "timed_fuzz: %s\n", decoded.error().text.c_str());
    fail("a datagram the harness built does not decode");
  }
  if (!decoded.value()) fail("a datagram the harness built was ignored");
  dispatch(r.d, *decoded.value());
}

std::size_t padSize(Script& s) {
  const std::uint8_t b = s.byte();
  // Up to 65 KB, or a few bytes; a blob is never empty.
  return std::max<std::size_t>(1, (b & 0x80) != 0 ? static_cast<std::size_t>(b & 0x7F) * 512 : b);
}

std::int64_t offsetMs(Script& s, std::uint8_t op) {
  const auto v = static_cast<std::int16_t>(s.u16());
  return (op & 0x20) != 0 ? std::int64_t{v} * 1000 : v;  // milliseconds, or seconds
}

// A bundle of up to eight elements; an element may be a bundle of its own,
// due at its own time, of up to four messages.
osc::Datagram bundleOf(Run& r, std::uint8_t op) {
  Script& s = r.script;
  const bool immediate = (op & 0x10) != 0;
  const std::int64_t ms = offsetMs(s, op);
  const osc::TimeTag tag = tagIn(r, ms, immediate);
  const std::int64_t due = immediate ? kImmediate : nsOf(r.now + std::chrono::milliseconds(ms));
  std::vector<osc::Datagram> elements;
  for (int n = 1 + s.byte() % 8; n > 0; --n) {
    const std::uint8_t kind = s.byte();
    if (kind % 4 == 3) {
      const bool nestedAtOnce = (kind & 0x10) != 0;
      const std::int64_t nestedMs = offsetMs(s, kind);
      // A nested bundle is due no earlier than the one it is in.
      const std::int64_t nestedDue =
          nestedAtOnce ? due : std::max(due, nsOf(r.now + std::chrono::milliseconds(nestedMs)));
      std::vector<osc::Datagram> inner;
      for (int k = 1 + s.byte() % 4; k > 0; --k) inner.push_back(message(r, s.byte() % 3 != 2, padSize(s), nestedDue));
      elements.push_back(osc::bundle(tagIn(r, nestedMs, nestedAtOnce), inner));
    } else {
      elements.push_back(message(r, kind % 4 != 2, padSize(s), due));
    }
  }
  return osc::bundle(tag, elements);
}

void runSteps(Run& r);

void recordCall(const osc::Message& m) {
  Run& r = *current;
  std::vector<osc::Argument> args;
  for (const osc::Argument& a : osc::arguments(m)) args.push_back(a);
  if (args.size() != 3 || args[0].type != osc::Type::Int32 || args[1].type != osc::Type::Int64 ||
      args[2].type != osc::Type::Blob)
    fail("a call's message is not the one queued");
  const auto id = static_cast<std::size_t>(args[0].i32);
  if (id >= r.asked.size()) fail("a call's message has an id never asked for");
  Asked& a = r.asked[id];
  if (a.dueNs != args[1].i64) fail("a call's message has another message's time");
  const osc::Bytes pad = args[2].blob;
  if (pad.size() > kMostPad || (!pad.empty() && std::memcmp(pad.data(), padOf(id), pad.size()) != 0))
    fail("a call's message bytes were overwritten");
  if (a.ran) fail("a message ran twice");
  a.ran = true;
  if (a.dueNs != kImmediate && nsOf(r.now) < a.dueNs) fail("a call ran before its bundle's time tag");
  // While this call runs (a frame going out), the script goes on.
  if (r.inCall) return;  // calls run one at a time: never reached
  r.inCall = true;
  runSteps(r);
  r.inCall = false;
}

// Runs steps until a "return" (in a call) or a drain's end (at the top), or
// the end of the script.
void runSteps(Run& r) {
  Script& s = r.script;
  while (!s.done()) {
    const std::uint8_t op = s.byte();
    switch (op % 6) {
      case 0: {  // the clock moves
        const std::uint16_t v = s.u16();
        r.now += (op & 0x10) != 0 ? std::chrono::milliseconds(std::int64_t{v} * 1000) : std::chrono::milliseconds(v);
        break;
      }
      case 1: {  // a message now
        const std::size_t before = r.asked.size();
        send(r, message(r, (op & 0x10) == 0, padSize(s), kImmediate), before);
        break;
      }
      case 2: {  // a bundle
        const std::size_t before = r.asked.size();
        send(r, bundleOf(r, op), before);
        break;
      }
      case 3:  // return from the call; at the top, drain
        if (r.inCall) return;
        drain(r.d);
        break;
      case 4: {  // a burst of the same message: the call queue's bounds
        const std::size_t pad = padSize(s);
        for (int n = 1 + s.byte() % 96; n > 0; --n) {
          const std::size_t before = r.asked.size();
          send(r, message(r, true, pad, kImmediate), before);
        }
        break;
      }
      case 5: {  // a burst of bundles, each due a step later: the store's bounds
        const std::int64_t first = offsetMs(s, op);
        const std::uint8_t b = s.byte();
        const std::int64_t step = b < 128 ? std::int64_t{b} : std::int64_t{b} - 256;  // -128 to 127 ms
        const std::size_t pad = padSize(s);
        for (int n = 1 + s.byte(); n > 0; --n) {
          const std::int64_t ms = first + step * n;
          const std::size_t before = r.asked.size();
          const std::int64_t due = nsOf(r.now + std::chrono::milliseconds(ms));
          send(r, osc::bundle(tagIn(r, ms, false), {message(r, true, pad, due)}), before);
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // 2030-01-01 00:00:00 UTC: time tags are read in the era nearest the clock.
  Run r{Script{data, size}, SysClock::time_point(std::chrono::seconds(1'893'456'000)), Dispatcher{}, {}};
  WallClock fake{[&r] { return r.now; },
                 [](std::condition_variable&, std::unique_lock<std::mutex>&, SysClock::time_point) {}};
  r.d = newDispatcher(Limits{}, fake);  // the service's limits
  if (addCommand(r.d, kCode, recordCall)) fail("address registered twice");
  // Drops are told; every third telling finds the log busy and is put off.
  std::uint64_t tellings = 0;
  r.d.report = [&tellings](std::string_view text) {
    if (text.empty()) fail("an empty report");
    return tellings++ % 3 != 2;
  };
  current = &r;

  runSteps(r);
  // Past every time tag, then everything runs out.
  r.now += std::chrono::hours(24);
  drain(r.d);

  const Counters c = counters(r.d);
  std::uint64_t ran = 0;
  for (const Asked& a : r.asked) ran += a.ran ? 1 : 0;
  const std::uint64_t asked = r.asked.size();
  if (ran + c.callsDropped > asked) fail("more calls ran or were dropped than were asked for");
  if (c.bundlesDropped == 0 && ran + c.callsDropped != asked)
    fail("a message asked for neither ran nor was dropped");
  current = nullptr;
  return 0;
}
