#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "common/ending.hpp"
#include "gpio/sim_line.hpp"
#include "tests/support/fake_line.hpp"
#include "tests/support/recorded_frames.hpp"
#include "tests/support/sandbox.hpp"
#include "transmitter/frame.hpp"
#include "transmitter/ir.hpp"

namespace fs = std::filesystem;
using tavo::testing::FakeLine;
using tavo::testing::readFile;
using namespace tavo;

namespace {

// Standard output sent to `path` while it lives.
struct Capture {
  int saved = -1;
  explicit Capture(const fs::path& path) {
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
};

fs::path scratch() {
  fs::path dir = fs::temp_directory_path() /
                 ("tavo-tx-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(dir);
  return dir;
}

// A transmitter on a simulated line recording to a fresh file, with
// standard output captured for as long as it lives.
struct Bench {
  fs::path dir = fs::temp_directory_path() /
                 ("tavo-tx-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  gpio::SimLine line;
  IR ir;
  int savedStdout = -1;

  Bench() {
    fs::create_directories(dir);
    auto opened = gpio::openSimLine((dir / "line.vcd").string());
    if (!opened) ADD_FAILURE() << opened.error().text;
    line = std::move(opened).value();
    ir = NewIR([this] { return Result<gpio::Output>(gpio::output(line)); });
    std::fflush(stdout);
    savedStdout = ::dup(STDOUT_FILENO);
    int fd = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // Gives standard output back, so that failures below are seen.
  void release() {
    if (savedStdout < 0) return;
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    savedStdout = -1;
  }
  ~Bench() {
    release();
    fs::remove_all(dir);
  }
  std::string console() const { return readFile(dir / "stdout"); }
  std::vector<RecordedFrame> frames() const {
    auto changes = gpio::readVcd(readFile(dir / "line.vcd"));
    if (!changes) ADD_FAILURE() << changes.error().text;
    return readFrames(changes.value());
  }
};

// The recorded frame is the frame of `code`: every phase lasts at least its
// nominal length, so each 1 bit's low lasts at least 2 ms (the last low is
// not in the record: the frame ends with it). Only lower bounds are checked:
// how late a sleep wakes is up to the machine.
void expectFrameOf(const RecordedFrame& f, std::int64_t code) {
  const auto nominal = framePhases(code);
  for (std::size_t i = 0; i < kFramePhases; ++i) {
    EXPECT_GE(f.phases[i].highUs, nominal[i].highMs * 1000) << "phase " << i << " of code " << code;
    if (f.phases[i].lowUs >= 0) {
      EXPECT_GE(f.phases[i].lowUs, nominal[i].lowMs * 1000) << "phase " << i;
    }
  }
}

}  // namespace

TEST(Frame, PhasesAndConsoleLineForEachCode) {
  struct Case {
    std::int64_t code;
    int bits;  // what reaches the line
    const char* line;
  } cases[] = {
      {0, 0x000, "Sent code: 000\n"},     {0xFFF, 0xFFF, "Sent code: fff\n"},
      {0x1000, 0x000, "Sent code: 1000\n"}, {-1, 0xFFF, "Sent code: -01\n"},
      {0x421, 0x421, "Sent code: 421\n"}, {0x1A2, 0x1A2, "Sent code: 1a2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto phases = framePhases(c.code);
    EXPECT_EQ(phases.front().highMs, 3);
    EXPECT_EQ(phases.front().lowMs, 1);
    EXPECT_EQ(phases.back().highMs, 1);
    EXPECT_EQ(phases.back().lowMs, 21);
    for (int b = 0; b < 12; ++b) {
      const bool one = ((c.bits >> (11 - b)) & 1) != 0;
      EXPECT_EQ(phases[1 + static_cast<std::size_t>(b)].highMs, 1);
      EXPECT_EQ(phases[1 + static_cast<std::size_t>(b)].lowMs, one ? 2 : 1);
    }
    EXPECT_EQ(consoleLine(c.code), c.line);

    Bench bench;
    const auto begin = std::chrono::steady_clock::now();
    sendCode(bench.ir, c.code);
    const auto took = std::chrono::steady_clock::now() - begin;
    bench.release();
    int nominalMs = 0;
    for (const Phase& p : phases) nominalMs += p.highMs + p.lowMs;
    EXPECT_GE(took, std::chrono::milliseconds(nominalMs));
    EXPECT_EQ(gpio::level(bench.line), 0) << "a frame leaves the line low";
    auto frames = bench.frames();
    ASSERT_EQ(frames.size(), 1u);
    expectFrameOf(frames[0], c.code);
    EXPECT_EQ(bench.console(), c.line);
  }
}

TEST(Frame, ConsoleLineOfExtremeValues) {
  EXPECT_EQ(consoleLine(0x10), "Sent code: 010\n");
  EXPECT_EQ(consoleLine(-0x10), "Sent code: -10\n");
  EXPECT_EQ(consoleLine(-0x123), "Sent code: -123\n");
  EXPECT_EQ(consoleLine(std::numeric_limits<std::int64_t>::max()), "Sent code: 7fffffffffffffff\n");
  EXPECT_EQ(consoleLine(std::numeric_limits<std::int64_t>::min()), "Sent code: -8000000000000000\n");
}

TEST(Transmitter, ConcurrentFramesAreWholeAndServedInTheOrderTheyAsked) {
  Bench bench;
  const std::vector<std::int64_t> codes = {0x1A2, 0x070, 0xFFF, 0x000, 0x421, 0x2B0};
  std::vector<std::thread> threads;
  // The first call takes the line; each later one asks while it is busy,
  // a little after the one before.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    threads.emplace_back([&, i] { sendCode(bench.ir, codes[i]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  for (auto& t : threads) t.join();
  bench.release();

  auto frames = bench.frames();
  ASSERT_EQ(frames.size(), codes.size());
  std::string expectedConsole;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(i);
    expectFrameOf(frames[i], codes[i]);
    expectedConsole += consoleLine(codes[i]);
  }
  // Back to back frames are separated by at least the trailer's low.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto& prev = frames[i - 1].phases.back();
    EXPECT_GE(frames[i].startUs - (frames[i - 1].startUs), 50'000);
    EXPECT_GE(prev.lowUs, 21'000);
  }
  EXPECT_EQ(bench.console(), expectedConsole);
}

TEST(Log, LineIsLocalDateTimeAndMessage) {
  const char* saved = std::getenv("TZ");
  std::string keep = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(logLine("error: EOF", 0), "1970/01/01 00:00:00 error: EOF\n");
  EXPECT_EQ(logLine("x", 1'700'000'000), "2023/11/14 22:13:20 x\n");
  if (saved) ::setenv("TZ", keep.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(TransmitterDeathTest, AccessFailureIsOneFatalLineAndStatus1) {
  EXPECT_EXIT(NewIR([] { return Result<gpio::Output>(Error{"open /dev/gpiochip0: Permission denied"}); }),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open /dev/gpiochip0: Permission denied\n$");
}

// The frame as written, on a fake clock: every phase exactly its nominal
// length, in order. The lists are the README's frame written out: header
// 3/1, a 0 bit 1/1, a 1 bit 1/2 (most significant first), trailer 1/21.
TEST(Transmitter, ExactPhasesOfEachCodeOnAFakeClock) {
  struct Case {
    std::int64_t code;
    const char* bits;  // the twelve bits' phases
    const char* line;
  } cases[] = {
      {0, "1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1", "Sent code: 000\n"},
      {0xFFF, "1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2", "Sent code: fff\n"},
      {0x1000, "1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1 1/1", "Sent code: 1000\n"},
      {-1, "1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2 1/2", "Sent code: -01\n"},
      {0x421, "1/1 1/2 1/1 1/1 1/1 1/1 1/2 1/1 1/1 1/1 1/1 1/2", "Sent code: 421\n"},
      {0x1A2, "1/1 1/1 1/1 1/2 1/2 1/1 1/2 1/1 1/1 1/1 1/2 1/1", "Sent code: 1a2\n"},
  };
  const fs::path dir = scratch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeLine line;
    const IR ir = tavo::testing::fakeTransmitter(line);
    const std::int64_t start = line.nowNs;
    {
      Capture out(dir / "stdout");
      sendCode(ir, c.code);
    }
    EXPECT_EQ(tavo::testing::phaseList(line), std::string("3/1 ") + c.bits + " 1/21");
    ASSERT_EQ(line.writes.size(), 28u);
    EXPECT_EQ(line.writes.front().ns, start) << "the header rises at once";
    EXPECT_EQ(readFile(dir / "stdout"), c.line);
  }
  fs::remove_all(dir);
}

// A phase counts from the moment its write returned: a slow rise (0.5 ms
// here) lengthens the low before it and never shortens the high after it.
TEST(Transmitter, ASlowWriteNeverShortensThePhaseItBegins) {
  const fs::path dir = scratch();
  FakeLine line;
  line.slowRiseNs = 500'000;
  const IR ir = tavo::testing::fakeTransmitter(line);
  {
    Capture out(dir / "stdout");
    sendCode(ir, 0x1A2);
  }
  EXPECT_EQ(tavo::testing::phaseList(line),
            "3/1.500 1/1.500 1/1.500 1/1.500 1/2.500 1/2.500 1/1.500 1/2.500 1/1.500 1/1.500 1/1.500 1/2.500 1/1.500 1/21");
  fs::remove_all(dir);
}

TEST(Transmitter, LeavingTheLineDrivesItLowOnceAndRefusesEveryLaterDrive) {
  struct Case {
    const char* what;
    std::function<void(FakeLine&, const IR&)> before;  // what happens before (or while) the line is left
    const char* levels;                                 // every level written, in order
  } cases[] = {
      {"never driven: the level is unknown", [](FakeLine&, const IR&) {}, "0"},
      {"after a whole phase: already low", [](FakeLine&, const IR& ir) { EXPECT_FALSE(sendHiLo(ir, 1, 1)); }, "10"},
      {"during a high phase: its fall is refused",
       [](FakeLine& line, const IR& ir) {
         line.onSleep = [&] {
           line.onSleep = nullptr;
           leaveLow(ir);
         };
         EXPECT_TRUE(sendHiLo(ir, 3, 1));
       },
       "10"},
      {"after a failed fall: the level is unknown",
       [](FakeLine& line, const IR& ir) {
         line.failAfter = 1;
         EXPECT_TRUE(sendHiLo(ir, 1, 1));
         line.failAfter = std::numeric_limits<std::size_t>::max();
       },
       "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLine line;
    const IR ir = tavo::testing::fakeTransmitter(line);
    c.before(line, ir);
    leaveLow(ir);
    const Failure refused = sendHiLo(ir, 3, 1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "drive line 26: the process is ending");
    std::string levels;
    for (const auto& w : line.writes) levels += w.high ? '1' : '0';
    EXPECT_EQ(levels, c.levels);
  }
}

// The ending races a thread that keeps sending: once the line is left, it
// is low and stays low, whatever the thread had begun.
TEST(Transmitter, NoDriveRaisesTheLineAfterItWasLeft) {
  for (int round = 0; round < 50; ++round) {
    FakeLine line;
    const IR ir = tavo::testing::fakeTransmitter(line);
    std::atomic<bool> started{false};
    std::thread sender([&] {
      for (;;) {
        started = true;
        if (sendHiLo(ir, 1, 1)) return;
      }
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
    leaveLow(ir);
    sender.join();
    ASSERT_FALSE(line.writes.empty());
    EXPECT_FALSE(line.writes.back().high) << "round " << round;
  }
}

TEST(TransmitterDeathTest, FailedDriveIsOneFatalLineStatus1AndNoConsoleLine) {
  // The first frame is whole; the second fails at its sixth write.
  const fs::path dir = scratch();
  FakeLine line;
  line.failAfter = 28 + 5;
  const IR ir = tavo::testing::fakeTransmitter(line);
  EXPECT_EXIT(
      {
        Capture out(dir / "stdout");
        sendCode(ir, 0x1A2);
        sendCode(ir, 0x070);
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} set line 26 of /dev/gpiochip0: No such device\n$");
  EXPECT_EQ(readFile(dir / "stdout"), "Sent code: 1a2\n");
  fs::remove_all(dir);
}
