// The service as a user meets it: a process on UDP port 9137, driven over
// loopback, with its console, its log line and its exit status.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include "common/fd.hpp"
#include "osc/timetag.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/osc_encode.hpp"

using namespace tavo;
using namespace tavo::testing;
using osc::MessageBuilder;

namespace {

const std::string kHalt = "/tavo/amp/halt";

// Checks a stop before any frame's console line: standard output must be the stop line alone, so a
// test that lets a frame finish compares its output itself.
void expectStopped(Service& s) {
  const int status = waitExit(s);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(s.stdoutText(), "sent\n");
  EXPECT_EQ(s.stderrWithoutLateFrames(), "");
}

// One fatal line, "YYYY/MM/DD HH:MM:SS <message>", and status 1.
void expectFatal(Service& s, const std::string& message) {
  // The wait comes before any reading, since only an ended process has surely written all its
  // output.
  const int status = waitExit(s);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = s.stderrWithoutLateFrames();
  static const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  EXPECT_TRUE(std::regex_search(err, stamp)) << err;
  // The stamp is 20 characters: 10 for the date, a space, 8 for the time and a space. A shorter
  // text is compared whole, because substr throws when its start lies past the end.
  EXPECT_EQ(err.size() > 20 ? err.substr(20) : err, message + "\n");
}

}  // namespace

TEST(Stop, HaltWithAnyArgumentsOverIPv4AndIPv6) {
  const osc::Datagram halts[] = {
      MessageBuilder(kHalt).bytes(),
      MessageBuilder(kHalt).f(1.0f).bytes(),
      MessageBuilder(kHalt).s("now").i(7).T().N().b(std::vector<std::byte>(5, std::byte{1})).bytes(),
  };
  for (int family : {AF_INET, AF_INET6}) {
    for (const auto& halt : halts) {
      // A halt ends the process, so each of the 2 x 3 cases needs one of its own.
      Service s = startSim();
      ASSERT_TRUE(s.pid > 0) << s.stderrText();
      send(halt, family);
      expectStopped(s);
    }
  }
}

TEST(Stop, EachStopSignalPrintsSentAndOthersKill) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT}) {
    Service s = startSim();
    ASSERT_TRUE(s.pid > 0);
    ::kill(s.pid, sig);
    expectStopped(s);
  }
  // SIGTERM keeps its default action: the process dies by the signal, with no exit status and no
  // stop line.
  Service s = startSim();
  ASSERT_TRUE(s.pid > 0);
  ::kill(s.pid, SIGTERM);
  const int status = waitExit(s);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(s.stdoutText(), "");
}

TEST(Stop, HaltDoesNotWaitForQueuedFrames) {
  Service s = startSim();
  ASSERT_TRUE(s.pid > 0);
  for (int i = 0; i < 40; ++i) send(MessageBuilder("/tavo/amp/vol/up").bytes());  // two seconds of frames
  send(MessageBuilder(kHalt).bytes());
  const int status = waitExit(s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = s.stdoutText();
  EXPECT_TRUE(out.ends_with("sent\n")) << out;
  // Forty frames and the stop line would make 41 lines, so a smaller count shows that at least one
  // queued frame was given up. The exact number depends on timing.
  EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 41) << "halt waited for every frame";
}

TEST(Failure, MalformedDatagramsEndTheService) {
  // Datagrams holding zero bytes are built with an explicit length, since the string would
  // otherwise end at the first zero. In the second one, 16 address characters and 4 zeros make 20
  // bytes, and the type tag string is absent.
  struct Case {
    std::string datagram;
    std::string message;
  } cases[] = {
      {"", "error: EOF"},
      {std::string("/tavo/amp/vol/up\0\0\0\0", 20), "error: EOF"},
      {std::string("/tavo/amp/vol/up\0\0\0\0,c\0\0", 24), "error: unsupported type tag: c"},
      {std::string("#bundle\0\0\0\0\0\0\0\0\1\0\0\0\4xyz\0", 24),
       "error: unsupported OSC packet type: only Bundle and Message are supported"},
      // The datagram's own bytes reach the log escaped: the line stays one
      // line, and the terminal reading it is not cleared.
      {std::string("/tavo/amp/vol/up\0\0\0\0x\n2026/12/20 21:04:05 forged\x1b[2J\0\0\0\0", 56),
       R"(error: unsupported type tag string x\x0a2026/12/20 21:04:05 forged\x1b[2J)"},
      {std::string("#bund\r\n\x1b[2J\0\0\0\0\0\0\0\0\1", 20),
       R"(error: invalid bundle start tag: #bund\x0d\x0a\x1b[2J)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Service s = startSim();
    ASSERT_TRUE(s.pid > 0);
    send(c.datagram);
    expectFatal(s, c.message);
    EXPECT_EQ(s.stdoutText(), "");
  }
}

TEST(Failure, DatagramsThatAreNoOscPacketAreIgnored) {
  Service s = startSim();
  ASSERT_TRUE(s.pid > 0);
  // These begin with neither '/' nor '#', the first bytes of an OSC message and bundle. The normal
  // stop at the end shows that none of them was fatal and none left a line on standard output.
  for (const char* junk : {"hello", "\x01\x02", "{\"json\":1}"}) send(std::string(junk));
  send(MessageBuilder("/tavo/amp/unknown").i(1).bytes());  // matches nothing: dropped
  send(MessageBuilder(kHalt).bytes());
  expectStopped(s);
}

TEST(Failure, PortAlreadyTaken) {
  // This socket holds the port on every IPv4 address, as the zeroed sockaddr leaves the address at
  // INADDR_ANY, and must stay open until the service has ended.
  Fd taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9137);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The harness takes the port held here for a listening service and may return before the child
  // has failed; the wait in expectFatal covers that.
  Service s = start(binary("tavo-amp-sim"), {});
  expectFatal(s, "error: listen udp 0.0.0.0:9137: bind: address already in use");
  EXPECT_EQ(s.stdoutText(), "");
}

TEST(Bundles, FutureBundleWaitsWhileLaterMessagesGoFirst) {
  Service s = startSim();
  ASSERT_TRUE(s.pid > 0);
  // The time tag is on the wall clock, the record on the monotonic clock.
  const auto wallNow = std::chrono::system_clock::now();
  // Both clocks are read back to back so that one instant is known on each. This read comes
  // second, which puts dueMonoUs slightly after the real due time, and the 2 ms allowance below
  // absorbs that.
  const std::int64_t monoNow = monotonicUs();
  const auto due = wallNow + std::chrono::milliseconds(400);
  const std::int64_t dueMonoUs = monoNow + 400'000;
  send(osc::bundle(osc::fromSystemTime(due), {MessageBuilder("/tavo/amp/code").i(0x111).bytes(),
                                               MessageBuilder("/tavo/amp/code").i(0x222).bytes()}));
  send(MessageBuilder("/tavo/amp/code").i(0x333).bytes());
  // The halt is held back until all three lines are out, because it does not wait for frames still
  // queued.
  ASSERT_TRUE(waitForLines(s, 3));
  send(MessageBuilder(kHalt).bytes());
  waitExit(s);
  EXPECT_EQ(s.stdoutText(), "Sent code: 333\nSent code: 111\nSent code: 222\nsent\n");
  auto frames = s.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_GE(frames[1].startUs, dueMonoUs - 2'000) << "dispatched before its time tag";
  expectFramesCarry(frames, {0x333, 0x111, 0x222});
}

TEST(Bundles, NestedBundlesAfterTheMessagesAroundThem) {
  Service s = startSim();
  ASSERT_TRUE(s.pid > 0);
  auto code = [](int c) { return MessageBuilder("/tavo/amp/code").i(c).bytes(); };
  // The nested bundle is listed first and still goes last, so the order 1, 2, 3 cannot come from
  // the order of the elements.
  send(osc::bundle(osc::TimeTag{1}, {osc::bundle(osc::TimeTag{0}, {code(3)}), code(1), code(2)}), AF_INET6);
  ASSERT_TRUE(waitForLines(s, 3));
  send(MessageBuilder(kHalt).bytes());
  waitExit(s);
  EXPECT_EQ(s.stdoutText(), "Sent code: 001\nSent code: 002\nSent code: 003\nsent\n");
  const auto frames = s.frames();
  EXPECT_EQ(frames.size(), 3u);
  expectFramesCarry(frames, {0x001, 0x002, 0x003});
}

// Bundles tagged far ahead fill every place in the bundle store, in one
// datagram or in many, yet a bundle due in 2 s is sent 2 s later: it takes
// the place of the one due last, which is dropped and told on standard
// error.
TEST(Bundles, FarFutureBundlesCannotKeepOutOneDueSoon) {
  const auto yearAhead = osc::fromSystemTime(std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
  struct Case {
    const char* what;
    std::vector<osc::Datagram> fill;
  } cases[] = {
      {"one datagram of 256 empty bundles a year ahead",
       {osc::bundle(osc::TimeTag{1}, std::vector<osc::Datagram>(256, osc::bundle(yearAhead, {})))}},
      {"256 datagrams a year ahead", std::vector<osc::Datagram>(256, osc::bundle(yearAhead, {}))},
      {"256 small time tags, read as 2036 and later", {}},
  };
  // The shift puts s in the seconds half of the tag, giving 256 different due times one second
  // apart. These bundles carry a message, so one sent early would show as an extra console line.
  for (std::uint64_t s = 1; s <= 256; ++s)
    cases[2].fill.push_back(osc::bundle(osc::TimeTag{s << 32}, {MessageBuilder("/tavo/amp/power/off").bytes()}));
  // An empty bundle is 16 bytes, and 20 with its size in front: 256 x 20 + 16 = 5136, so the whole
  // fill fits one datagram.
  ASSERT_EQ(cases[0].fill[0].size(), 5136u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service s = startSim();
    ASSERT_TRUE(s.pid > 0) << s.stderrText();
    for (const osc::Datagram& d : c.fill) {
      send(d);
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // paced: the socket's queue never overflows
    }
    // Gives the service time to take in the fill, so that the bundle due soon meets a full store.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto due = std::chrono::system_clock::now() + std::chrono::seconds(2);
    const std::int64_t dueMonoUs = monotonicUs() + 2'000'000;
    send(osc::bundle(osc::fromSystemTime(due), {MessageBuilder("/tavo/amp/code").i(0x2B1).bytes()}));
    ASSERT_TRUE(waitForLines(s, 1)) << "the bundle due in 2 s was not sent";
    send(MessageBuilder(kHalt).bytes());
    waitExit(s);
    EXPECT_EQ(s.stdoutText(), "Sent code: 2b1\nsent\n");
    const auto frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GE(frames[0].startUs, dueMonoUs - 2'000) << "sent before its time tag";
    expectFramesCarry(frames, {0x2B1});
    // The match covers the whole text, so there must be exactly one report: 256 waiting and one
    // more make one drop.
    static const std::regex told(
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} dropped a bundle due later than the 256 waiting "
        "\\(512 KiB at most\\) for their time tags\n$");
    EXPECT_TRUE(std::regex_match(s.stderrWithoutLateFrames(), told)) << s.stderrText();
  }
}

// "Switch the amplifier off, then stop": a halt after another message in its
// bundle waits for that message's frame and console line, however the
// bundle holds it.
TEST(Stop, AHaltAfterPowerOffInItsBundleStopsOnceTheFrameIsSent) {
  const osc::Datagram off = MessageBuilder("/tavo/amp/power/off").bytes();
  const osc::Datagram halt = MessageBuilder(kHalt).bytes();
  const osc::Datagram bundles[] = {
      osc::bundle(osc::TimeTag{1}, {off, halt}),
      osc::bundle(osc::TimeTag{1}, {off, osc::bundle(osc::TimeTag{1}, {halt})}),
      osc::bundle(osc::fromSystemTime(std::chrono::system_clock::now() + std::chrono::milliseconds(500)), {off, halt}),
  };
  for (const osc::Datagram& b : bundles) {
    Service s = startSim();
    ASSERT_TRUE(s.pid > 0) << s.stderrText();
    send(b);
    // No wait for lines comes before this one: the halt in the bundle must itself hold back the
    // stop until the frame is out.
    const int status = waitExit(s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(s.stdoutText(), "Sent code: 1ae\nsent\n");
    const auto frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    expectFramesCarry(frames, {0x1AE});
  }
}
