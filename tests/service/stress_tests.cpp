// The service under bursts and races, as a process: what arrives faster than
// frames go out is dropped, the frames that do go out stay whole and in
// arrival order, and a stop ends it whatever else is in flight. In a
// sanitized build the service runs sanitized, so these are also the tests
// that give ThreadSanitizer the endpoint, the dispatcher, the transmitter and
// the stop path busy at once.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "osc/timetag.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/osc_encode.hpp"

using namespace tavo;
using namespace tavo::testing;
using osc::MessageBuilder;
using namespace std::chrono_literals;

namespace {

const osc::Datagram kHalt = MessageBuilder("/tavo/amp/halt").bytes();

osc::Datagram code(int c) { return MessageBuilder("/tavo/amp/code").i(c).bytes(); }

// Waits until the service has read every datagram queued on its socket
// (port 9137 is 23B1 in the kernel's table; the queue is the hex number after
// the ':' in the fifth column).
void waitUntilRead() {
  for (int i = 0; i < 20'000; ++i) {
    std::ifstream in("/proc/self/net/udp6");
    std::string line;
    bool queued = false;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues;
      f >> sl >> local >> remote >> st >> queues;
      if (local.ends_with(":23B1") && queues.size() > 9 && queues.substr(9) != "00000000") queued = true;
    }
    if (!queued) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Waits until no new console line has come for `quiet`.
void waitUntilQuiet(const Service& s, std::chrono::milliseconds quiet) {
  std::string last = s.stdoutText();
  auto since = std::chrono::steady_clock::now();
  const auto giveUp = since + 30s;
  while (std::chrono::steady_clock::now() - since < quiet && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(20ms);
    std::string now = s.stdoutText();
    if (now != last) {
      last = std::move(now);
      since = std::chrono::steady_clock::now();
    }
  }
}

// Every complete frame in the record carries the low 12 bits of the console
// line at the same place, and there is one complete frame per console line,
// or one more: a stop may come between a frame and its line.
void expectFramesMatchTheConsole(const Service& s, const std::vector<int>& codes) {
  const auto frames = s.frames();
  ASSERT_GE(frames.size(), codes.size());
  ASSERT_LE(frames.size(), codes.size() + 1);
  std::vector<int> bits;
  for (const int c : codes) bits.push_back(c & 0xfff);
  expectFramesCarry(frames, bits);
}

}  // namespace

TEST(Burst, FramesStayWholeAndInArrivalOrderWhileTheExcessIsDropped) {
  Service s = startSim();
  ASSERT_GT(s.pid, 0) << s.stderrText();
  // Two senders taking turns, far faster than frames go out (one per 50 ms).
  constexpr int kBurst = 300;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 1; i <= kBurst; ++i) send(code(i), i % 2 != 0 ? AF_INET : AF_INET6);
  waitUntilRead();
  const auto burst = std::chrono::steady_clock::now() - begun;
  waitUntilQuiet(s, 500ms);
  send(kHalt);
  const int status = waitExit(s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << s.stderrText();
  const std::string out = s.stdoutText();
  ASSERT_TRUE(out.ends_with("sent\n")) << out;
  EXPECT_EQ(s.stderrWithoutLateFrames(), "");

  const std::vector<int> codes = sentCodes(out);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), 1);
  for (std::size_t i = 1; i < codes.size(); ++i) EXPECT_LT(codes[i - 1], codes[i]) << "out of arrival order at " << i;
  // The backlog holds 64 calls; besides those, only the frame under way and
  // the ones that could finish while the burst was still being read.
  const auto framesDuringBurst = static_cast<std::size_t>(burst / 50ms) + 1;
  EXPECT_LE(codes.size(), 64 + 1 + framesDuringBurst) << "the backlog grew past its bound";
  expectFramesMatchTheConsole(s, codes);
}

TEST(Stop, EndsItCleanlyAmidFramesDueBundlesAndSignals) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Service s = startSim();
    ASSERT_GT(s.pid, 0) << s.stderrText();
    for (int i = 0; i < 40; ++i) send(code(0x100 + i));
    // Bundles coming due around the moment the stop arrives.
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 8; ++i) {
      const auto due = osc::fromSystemTime(now + std::chrono::milliseconds(10 * round + 5 * i));
      send(osc::bundle(due, {code(0x200 + i), osc::bundle(osc::TimeTag{1}, {code(0x300 + i)})}), AF_INET6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
    send(kHalt);
    ::kill(s.pid, round % 2 == 0 ? SIGINT : SIGHUP);
    const int status = waitExit(s, 5s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = s.stdoutText();
    EXPECT_TRUE(out.ends_with("sent\n")) << out;
    EXPECT_EQ(out.find("sent\n"), out.size() - 5) << "more than one stop line";
    EXPECT_EQ(s.stderrWithoutLateFrames(), "");
    expectFramesMatchTheConsole(s, sentCodes(out));
  }
}

// A halt and a malformed datagram right behind it: whichever ends the process
// first writes the only last line and decides the status.
TEST(Stop, AStopRacingAFailureEndsWithOneLineAndItsStatus) {
  int stops = 0, failures = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Service s = startSim();
    ASSERT_GT(s.pid, 0) << s.stderrText();
    send(kHalt);
    send(std::string("/tavo"));
    const int status = waitExit(s, 5s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::string out = s.stdoutText();
    const std::string err = s.stderrWithoutLateFrames();
    if (WEXITSTATUS(status) == 0) {
      ++stops;
      EXPECT_EQ(out, "sent\n");
      EXPECT_EQ(err, "");
    } else {
      ++failures;
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(out, "");
      EXPECT_TRUE(err.size() > 20 && err.substr(20) == "error: EOF\n") << err;
    }
  }
  RecordProperty("stops", stops);
  RecordProperty("failures", failures);
}
