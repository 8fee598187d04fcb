#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "osc/timetag.hpp"
#include "service/commands.hpp"
#include "service/dispatcher.hpp"
#include "tests/support/osc_encode.hpp"

using namespace tavo;
using osc::MessageBuilder;

namespace {

// The packet views `d`, which must outlive it.
osc::Packet decodeOrFail(const osc::Datagram& d) {
  auto r = osc::decode(osc::view(d));
  EXPECT_TRUE(r.ok() && r.value().has_value());
  return r.ok() && r.value() ? *r.value() : osc::Packet{};
}

}  // namespace

TEST(GetOSCInt, FirstInt32ArgumentOrZero) {
  struct Case {
    const char* what;
    osc::Datagram message;
    std::int64_t expected;
  } cases[] = {
      {"text then integer", MessageBuilder("/tavo/amp/code").s("x").i(431).bytes(), 431},
      {"64-bit integer is passed over", MessageBuilder("/tavo/amp/code").h(431).bytes(), 0},
      {"float is passed over", MessageBuilder("/tavo/amp/code").f(431.0f).bytes(), 0},
      {"no arguments", MessageBuilder("/tavo/amp/code").bytes(), 0},
      {"negative keeps its sign", MessageBuilder("/tavo/amp/code").i(-1).bytes(), -1},
      {"above 12 bits", MessageBuilder("/tavo/amp/code").i(4096).bytes(), 4096},
      {"dimmer", MessageBuilder("/tavo/amp/code").i(688).bytes(), 688},
      {"the first of two", MessageBuilder("/tavo/amp/code").d(1).T().i(7).i(8).bytes(), 7},
  };
  for (const Case& c : cases) {
    osc::Packet p = decodeOrFail(c.message);
    EXPECT_EQ(getOSCInt(p.message), c.expected) << c.what;
  }
}

TEST(Dispatcher, AddressesAreUnique) {
  Dispatcher d = newDispatcher();
  EXPECT_FALSE(addCommand(d, "/a", [](const osc::Message&) {}));
  Failure again = addCommand(d, "/a", [](const osc::Message&) {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "address registered twice: /a");
}

// Queued calls carry their own copy of the message: the receive buffer is
// reused for the next datagram before they run.
TEST(Dispatcher, QueuedCallsOutliveTheReceiveBuffer) {
  Dispatcher d = newDispatcher();
  std::vector<std::string> seen;
  auto record = [&seen](const osc::Message& m) {
    std::string text;
    for (const osc::Argument& a : osc::arguments(m)) text = std::string(a.text);
    seen.push_back(std::string(m.address) + " " + text);
  };
  ASSERT_FALSE(addCommand(d, "/x/one", record));
  ASSERT_FALSE(addCommand(d, "/x/two", record));
  std::vector<std::byte> buffer(256);
  for (const char* word : {"first", "second"}) {
    osc::Datagram m = MessageBuilder("/x/*").s(word).bytes();
    std::memcpy(buffer.data(), m.data(), m.size());
    auto r = osc::decode(osc::Bytes(buffer.data(), m.size()));
    ASSERT_TRUE(r.ok() && r.value());
    dispatch(d, *r.value());
    std::memset(buffer.data(), 0xAB, buffer.size());
  }
  drain(d);
  EXPECT_EQ(seen, (std::vector<std::string>{"/x/* first", "/x/* first", "/x/* second", "/x/* second"}));
}

TEST(Dispatcher, BacklogIsBoundedAndUrgentCommandsNeverWait) {
  Limits limits;
  limits.queuedCalls = 8;
  Dispatcher d = newDispatcher(limits);
  int frames = 0, halts = 0;
  ASSERT_FALSE(addCommand(d, "/tavo/amp/vol/up", [&](const osc::Message&) { ++frames; }));
  ASSERT_FALSE(addCommand(d, "/tavo/amp/halt", [&](const osc::Message&) { ++halts; }, Lane::AtOnce));
  const osc::Datagram upBytes = MessageBuilder("/tavo/amp/vol/up").bytes();
  const osc::Datagram haltBytes = MessageBuilder("/tavo/amp/halt").bytes();
  const osc::Packet up = decodeOrFail(upBytes);
  const osc::Packet halt = decodeOrFail(haltBytes);
  for (int i = 0; i < 100; ++i) dispatch(d, up);
  dispatch(d, halt);
  EXPECT_EQ(halts, 1) << "the halt ran at once, behind nothing";
  EXPECT_EQ(frames, 0);
  drain(d);
  EXPECT_EQ(frames, 8);
  EXPECT_EQ(counters(d).callsDropped, 92u);

  // Large messages meet the bound on the bytes the queued calls hold first.
  Limits small;
  small.queuedBytes = 10'000;
  Dispatcher bytes = newDispatcher(small);
  int calls = 0;
  ASSERT_FALSE(addCommand(bytes, "/tavo/amp/code", [&](const osc::Message&) { ++calls; }));
  const osc::Datagram big = MessageBuilder("/tavo/amp/code").b(std::vector<std::byte>(3000)).i(1).bytes();
  for (int i = 0; i < 10; ++i) dispatch(bytes, decodeOrFail(big));
  drain(bytes);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(counters(bytes).callsDropped, 7u);
  // Once the queue has drained there is room again.
  dispatch(bytes, decodeOrFail(big));
  drain(bytes);
  EXPECT_EQ(calls, 4);
}

TEST(Dispatcher, FutureBundlesWaitInABoundedQueue) {
  Limits limits;
  limits.pendingBundles = 4;
  Dispatcher d = newDispatcher(limits);
  int calls = 0;
  ASSERT_FALSE(addCommand(d, "/tavo/amp/code", [&](const osc::Message&) { ++calls; }));
  const auto later = osc::fromSystemTime(std::chrono::system_clock::now() + std::chrono::hours(1));
  const osc::Datagram b = osc::bundle(later, {MessageBuilder("/tavo/amp/code").i(1).bytes()});
  for (int i = 0; i < 10; ++i) dispatch(d, decodeOrFail(b));
  drain(d);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(counters(d).bundlesDropped, 6u);

  // A bundle already due goes at once, nested bundles after its messages.
  std::vector<std::int64_t> order;
  Dispatcher now = newDispatcher();
  ASSERT_FALSE(addCommand(now, "/tavo/amp/code", [&](const osc::Message& m) { order.push_back(getOSCInt(m)); }));
  auto code = [](int c) { return MessageBuilder("/tavo/amp/code").i(c).bytes(); };
  const osc::Datagram nested =
      osc::bundle(osc::TimeTag{1}, {osc::bundle(osc::TimeTag{1}, {code(3), osc::bundle(osc::TimeTag{0}, {code(5)})}),
                                    code(1), osc::bundle(osc::TimeTag{1}, {code(4)}), code(2)});
  dispatch(now, decodeOrFail(nested));
  drain(now);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

TEST(Commands, FourteenRowsInOrder) {
  Dispatcher d = newDispatcher();
  const IR ir{};
  registerAmpCommands(d, ir);
  ASSERT_EQ(d.registry.size(), 14u);
  for (std::size_t i = 0; i < kNamedCodes.size(); ++i) EXPECT_EQ(d.registry[i].address, kNamedCodes[i].address);
  EXPECT_EQ(d.registry.back().address, "/tavo/amp/code");
  EXPECT_EQ(AMP_On, 0x1AF);
  EXPECT_EQ(AMP_Off, 0x1AE);
}

#ifdef TAVO_COUNTS_ALLOCATIONS
// Allocations made in this program so far (allocation_count.cpp).
std::uint64_t allocationsSoFar();
#else
std::uint64_t allocationsSoFar() { return 0; }
#endif

// A call's message is a copy of that message alone, wherever it came from:
// it stays intact while bundles released before it give their bytes back,
// and while the calls after it reuse the bytes of those that ran.
TEST(Dispatcher, CallsHoldTheirOwnMessage) {
  std::vector<std::string> seen;
  auto record = [&seen](const osc::Message& m) {
    std::string text;
    for (const osc::Argument& a : osc::arguments(m))
      if (a.type == osc::Type::String) text += std::string(a.text);
    seen.push_back(std::string(m.address) + " " + text);
  };

  // Two bundles wait, then come due together: the first one's bytes are
  // given back before either call runs.
  Dispatcher d = newDispatcher();
  ASSERT_FALSE(addCommand(d, "/x/a", record));
  ASSERT_FALSE(addCommand(d, "/x/b", record));
  const auto soon = osc::fromSystemTime(std::chrono::system_clock::now() + std::chrono::milliseconds(1));
  const osc::Datagram pad = MessageBuilder("/x/pad").b(std::vector<std::byte>(5000, std::byte{9})).bytes();
  const osc::Datagram first = osc::bundle(soon, {MessageBuilder("/x/a").s("first").bytes(), pad});
  const osc::Datagram second = osc::bundle(soon, {pad, MessageBuilder("/x/b").s("second").bytes()});
  dispatch(d, decodeOrFail(first));
  dispatch(d, decodeOrFail(second));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  drain(d);
  EXPECT_EQ(seen, (std::vector<std::string>{"/x/a first", "/x/b second"}));

  // Small call bytes, reused round and round: each handler queues the
  // message after next before it reads its own.
  seen.clear();
  Limits small;
  small.queuedBytes = 1300;  // three of these messages, and an end passed over
  Dispatcher ring = newDispatcher(small);
  std::vector<osc::Datagram> messages;
  for (int i = 0; i < 20; ++i)
    messages.push_back(
        MessageBuilder("/x/r").s(std::string(static_cast<std::size_t>(150 + 37 * (i % 5)), static_cast<char>('a' + i))).bytes());
  std::size_t next = 2;
  ASSERT_FALSE(addCommand(ring, "/x/r", [&](const osc::Message& m) {
    if (next < messages.size()) dispatch(ring, decodeOrFail(messages[next++]));
    record(m);
  }));
  dispatch(ring, decodeOrFail(messages[0]));
  dispatch(ring, decodeOrFail(messages[1]));
  drain(ring);
  ASSERT_EQ(seen.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(seen[i], "/x/r " + std::string(150 + 37 * (i % 5), static_cast<char>('a' + i))) << i;
  EXPECT_EQ(counters(ring).callsDropped, 0u);

  // Room for two messages only: while the first one's handler runs, a third
  // finds no room rather than the bytes the handler is reading.
  seen.clear();
  Limits two;
  two.queuedBytes = 700;
  Dispatcher tight = newDispatcher(two);
  const osc::Datagram a = MessageBuilder("/x/t").s(std::string(300, 'a')).bytes();
  const osc::Datagram b = MessageBuilder("/x/t").s(std::string(300, 'b')).bytes();
  bool firstRun = true;
  ASSERT_FALSE(addCommand(tight, "/x/t", [&](const osc::Message& m) {
    if (std::exchange(firstRun, false)) {
      dispatch(tight, decodeOrFail(b));
      dispatch(tight, decodeOrFail(b));
    }
    record(m);
  }));
  dispatch(tight, decodeOrFail(a));
  drain(tight);
  EXPECT_EQ(seen, (std::vector<std::string>{"/x/t " + std::string(300, 'a'), "/x/t " + std::string(300, 'b')}));
  EXPECT_EQ(counters(tight).callsDropped, 1u);
}

// Once made, the dispatcher allocates nothing, whatever it queues: messages,
// patterns, bundles due now, nested, waiting and then released, large ones.
// Memory then stays as it was after the first packets, however long the
// service runs.
TEST(Dispatcher, QueueingAllocatesNothing) {
#ifndef TAVO_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "a sanitizer's runtime counts allocations its own way";
#endif
  Dispatcher d = newDispatcher();
  std::int64_t sum = 0;
  for (const char* address : {"/tavo/amp/vol/up", "/tavo/amp/vol/down", "/tavo/amp/code"})
    ASSERT_FALSE(addCommand(d, address, [&sum](const osc::Message& m) { sum += getOSCInt(m) + 1; }));
  const auto soon = osc::fromSystemTime(std::chrono::system_clock::now() + std::chrono::milliseconds(1));
  const osc::Datagram big = MessageBuilder("/tavo/amp/code").b(std::vector<std::byte>(60'000)).i(5).bytes();
  const std::vector<osc::Datagram> datagrams = {
      MessageBuilder("/tavo/amp/vol/up").f(1).bytes(),
      MessageBuilder("/tavo/amp/vol/{up,down}").s("both").bytes(),
      MessageBuilder("/tavo/amp/unknown").i(1).bytes(),
      osc::bundle(osc::TimeTag{1}, {MessageBuilder("/tavo/amp/code").i(3).bytes(),
                                    osc::bundle(osc::TimeTag{1}, {MessageBuilder("/tavo/amp/code").i(4).bytes()}),
                                    osc::bundle(soon, {MessageBuilder("/tavo/amp/code").i(6).bytes()})}),
      osc::bundle(soon, {MessageBuilder("/tavo/amp/vol/up").bytes(), MessageBuilder("/x").b(std::vector<std::byte>(60'000)).bytes()}),
      big,
  };
  std::vector<osc::Packet> packets;
  for (const osc::Datagram& g : datagrams) packets.push_back(decodeOrFail(g));

  const std::uint64_t before = allocationsSoFar();
  for (int round = 0; round < 50; ++round) {
    for (const osc::Packet& p : packets) dispatch(d, p);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    drain(d);
  }
  const std::uint64_t allocated = allocationsSoFar() - before;
  EXPECT_EQ(allocated, 0u);
  // Every round: up 1, both 2, code 3 + 4 + 6 (+1 each), up 1, big 5 + 1.
  EXPECT_EQ(sum, 50 * (1 + 2 + 4 + 5 + 7 + 1 + 6));
  EXPECT_EQ(counters(d).callsDropped, 0u);
}

// The bundle store keeps the bundles due soonest: when it is full, a bundle
// due sooner than the last-due one takes its place, and whichever is due
// last is dropped, so bundles tagged far ahead cannot keep out one due in a
// moment. Drops are told at most once a second, with their count.
TEST(Dispatcher, AFullBundleStoreKeepsTheBundlesDueSoonest) {
  auto now = std::chrono::system_clock::now();
  const WallClock clock{[&now] { return now; },
                        [](std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           std::chrono::system_clock::time_point) { wake.wait(lock); }};
  auto at = [&now](std::chrono::system_clock::duration ahead) { return osc::fromSystemTime(now + ahead); };
  auto code = [](int c) { return MessageBuilder("/tavo/amp/code").i(c).bytes(); };
  std::vector<std::string> told;
  std::vector<std::int64_t> sent;
  auto newOne = [&](Limits limits) {
    Dispatcher d = newDispatcher(limits, clock);
    d.report = [&told](std::string_view m) {
      told.emplace_back(m);
      return true;
    };
    EXPECT_FALSE(addCommand(d, "/tavo/amp/code", [&sent](const osc::Message& m) { sent.push_back(getOSCInt(m)); }));
    return d;
  };
  const std::chrono::hours year(24 * 365);

  // One datagram of 256 empty bundles a year ahead fills every place.
  Dispatcher d = newOne(Limits{});
  std::vector<osc::Datagram> empties(256, osc::bundle(at(year), {}));
  dispatch(d, decodeOrFail(osc::bundle(osc::TimeTag{1}, empties)));
  dispatch(d, decodeOrFail(osc::bundle(at(std::chrono::seconds(2)), {code(7)})));
  drain(d);
  EXPECT_EQ(counters(d).bundlesDropped, 1u);
  EXPECT_EQ(told, (std::vector<std::string>{"dropped a bundle due later than the 256 waiting (512 KiB at most) for their time tags"}));
  now += std::chrono::seconds(2);
  drain(d);
  EXPECT_EQ(sent, (std::vector<std::int64_t>{7}));

  // Time tags that read as 2036 and later are far ahead too: the first takes
  // the place the released bundle left, the others, due last, are dropped.
  // Within a second of a report, drops are held.
  told.clear();
  for (std::uint64_t s = 1; s <= 10; ++s) dispatch(d, decodeOrFail(osc::bundle(osc::TimeTag{s << 32}, {code(1)})));
  drain(d);
  EXPECT_EQ(counters(d).bundlesDropped, 10u);
  EXPECT_EQ(told, (std::vector<std::string>{"dropped 9 bundles due later than the 256 waiting (512 KiB at most) for their time tags"}));
  told.clear();
  dispatch(d, decodeOrFail(osc::bundle(at(year + std::chrono::hours(1)), {code(2)})));  // pushes out the 2036 one
  drain(d);
  EXPECT_EQ(counters(d).bundlesDropped, 11u);
  now += std::chrono::milliseconds(999);
  drain(d);
  EXPECT_TRUE(told.empty());
  now += std::chrono::milliseconds(1);
  drain(d);
  EXPECT_EQ(told, (std::vector<std::string>{"dropped a bundle due later than the 256 waiting (512 KiB at most) for their time tags"}));
  EXPECT_EQ(sent, (std::vector<std::int64_t>{7}));

  // By bytes: a bundle due sooner pushes out as many of the last-due ones as
  // its bytes need, none when even all of those would not make room.
  sent.clear();
  Limits small;
  small.pendingBytes = 3000;
  Dispatcher bytes = newOne(small);
  auto padded = [&](int c, std::size_t n, std::chrono::system_clock::duration ahead) {
    return osc::bundle(at(ahead), {code(c), MessageBuilder("/pad").b(std::vector<std::byte>(n)).bytes()});
  };
  dispatch(bytes, decodeOrFail(padded(1, 850, std::chrono::hours(1))));
  dispatch(bytes, decodeOrFail(padded(3, 850, std::chrono::hours(3))));
  dispatch(bytes, decodeOrFail(padded(2, 850, std::chrono::hours(2))));
  dispatch(bytes, decodeOrFail(padded(4, 2500, std::chrono::hours(4))));  // due last: dropped itself
  EXPECT_EQ(counters(bytes).bundlesDropped, 1u);
  dispatch(bytes, decodeOrFail(padded(9, 1400, std::chrono::seconds(10))));  // pushes out the 3 h and 2 h ones
  EXPECT_EQ(counters(bytes).bundlesDropped, 3u);
  dispatch(bytes, decodeOrFail(padded(5, 2500, std::chrono::minutes(1))));  // all later ones would not make room
  EXPECT_EQ(counters(bytes).bundlesDropped, 4u);
  now += std::chrono::hours(5);
  drain(bytes);
  EXPECT_EQ(sent, (std::vector<std::int64_t>{9, 1}));
}
