// Fuzz target: any bytes as one datagram, decoded and dispatched against the
// service's own fifteen addresses, whose rows record the code they would send
// instead of sending it. Time tags are not honoured (every bundle is due at
// once), and the dispatcher runs on this thread: dispatch(), then drain().
//
// Checked for every input: the calls made are exactly those the packet's
// messages ask for, in the order they come due (a bundle's messages, then its
// nested bundles, breadth first), the queued ones cut at the backlog bound;
// each handler sees an intact copy of its message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "osc/match.hpp"
#include "osc/packet.hpp"
#include "service/commands.hpp"
#include "service/dispatcher.hpp"
#include "service/service.hpp"

namespace {

using namespace tavo;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dispatch_fuzz: %s\n", what);
  std::abort();
}

struct Call {
  std::size_t row;
  std::int64_t code;  // what the row would send; -1 for the halt
  bool operator==(const Call&) const = default;
};

std::vector<Call> queued;  // in the order the rows ran
std::vector<Call> atOnce;

constexpr std::int64_t kHalt = -1;

volatile std::size_t sink;

// What a handler does with its message besides recording: reads all of it,
// so that a stale or short copy shows.
void readAll(const osc::Message& m) {
  std::size_t sum = 0;
  for (const char c : m.address) sum += static_cast<unsigned char>(c);
  for (const char c : m.tags) sum += static_cast<unsigned char>(c);
  for (const std::byte b : m.data) sum += static_cast<std::size_t>(b);
  for (const osc::Argument& a : osc::arguments(m)) sum += a.text.size() + a.blob.size();
  sink = sink + sum;
}

// The service's registry: the fourteen command rows and the halt, in the
// order the service registers them.
Dispatcher& registry() {
  static Dispatcher d = [] {
    Limits limits;
    limits.honourTimeTags = false;
    limits.queuedBytes = SIZE_MAX;  // the cut checked below is the count's (the bytes' has a unit test)
    Dispatcher made = newDispatcher(limits);
    auto add = [&made](std::string_view address, Handler h, Lane lane = Lane::InOrder) {
      if (addCommand(made, std::string(address), std::move(h), lane)) fail("address registered twice");
    };
    std::size_t row = 0;
    for (const NamedCode& named : kNamedCodes) {
      add(named.address, [row, code = named.code, address = named.address](const osc::Message& m) {
        readAll(m);
        if (!osc::matches(m.address, address)) fail("a row ran for a message that does not match it");
        queued.push_back({row, code});
      });
      ++row;
    }
    add(kCodeAddress, [row](const osc::Message& m) {
      readAll(m);
      if (!osc::matches(m.address, kCodeAddress)) fail("the code row ran for a message that does not match it");
      queued.push_back({row, getOSCInt(m)});
    });
    ++row;
    add(
        kHaltAddress,
        [row](const osc::Message& m) {
          readAll(m);
          atOnce.push_back({row, kHalt});
        },
        Lane::AtOnce);
    return made;
  }();
  return d;
}

// The calls a message asks for, from the registry's own table.
void expectCalls(const Dispatcher& d, const osc::Message& m, std::vector<Call>& inOrder, std::vector<Call>& now) {
  for (std::size_t row = 0; row < d.registry.size(); ++row) {
    const Command& c = d.registry[row];
    if (!osc::matches(m.address, c.address)) continue;
    if (c.lane == Lane::AtOnce) {
      now.push_back({row, kHalt});
    } else if (row < kNamedCodes.size()) {
      inOrder.push_back({row, kNamedCodes[row].code});
    } else {
      inOrder.push_back({row, getOSCInt(m)});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Dispatcher& d = registry();
  // The datagram lives in a buffer of its own that is wiped after dispatch,
  // as the endpoint reuses its receive buffer: queued calls must hold copies.
  std::vector<std::byte> buffer(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  auto r = osc::decode(osc::Bytes(buffer.data(), buffer.size()));
  if (!r.ok() || !r.value()) return 0;
  const osc::Packet& packet = *r.value();

  std::vector<Call> wantQueued, wantAtOnce;
  std::deque<osc::Packet> due{packet};
  while (!due.empty()) {
    const osc::Packet p = due.front();
    due.pop_front();
    if (p.kind == osc::Packet::Kind::Message) {
      expectCalls(d, p.message, wantQueued, wantAtOnce);
      continue;
    }
    for (const osc::Packet& e : osc::elements(p.bundle))
      if (e.kind == osc::Packet::Kind::Message) expectCalls(d, e.message, wantQueued, wantAtOnce);
    for (const osc::Packet& e : osc::elements(p.bundle))
      if (e.kind == osc::Packet::Kind::Bundle) due.push_back(e);
  }
  const std::size_t asked = wantQueued.size();
  const std::size_t dropped = asked > d.limits.queuedCalls ? asked - d.limits.queuedCalls : 0;
  wantQueued.resize(asked - dropped);

  queued.clear();
  atOnce.clear();
  const Counters before = counters(d);
  dispatch(d, packet);
  if (!queued.empty()) fail("a queued call ran before drain()");
  std::fill(buffer.begin(), buffer.end(), std::byte{0xA5});
  drain(d);

  if (atOnce != wantAtOnce) fail("the halt calls differ from what the packet asks for");
  if (queued != wantQueued) fail("the queued calls differ from what the packet asks for, or their order");
  const Counters after = counters(d);
  if (after.bundlesDropped != before.bundlesDropped) fail("a bundle was held back though every bundle is due");
  if (after.callsDropped - before.callsDropped != dropped) fail("the calls dropped differ from those past the bound");
  return 0;
}
