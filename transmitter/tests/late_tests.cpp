// Late frames on a fake clock: a sleep is made to wake late by a chosen
// amount, and what the transmitter writes on standard error is read back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_line.hpp"
#include "tests/support/sandbox.hpp"
#include "transmitter/ir.hpp"

namespace fs = std::filesystem;
using tavo::testing::FakeLine;
using tavo::testing::readFile;
using namespace tavo;

namespace {

// The sleeps of a frame, in order: 0 the header's high, 1 its low, then
// each bit's high and low (bit 11 first), 26 the trailer's high, 27 its low.
constexpr int sleepOfBitLow(int bit) { return 3 + 2 * (11 - bit); }
constexpr int kHeaderHigh = 0, kTrailerHigh = 26, kTrailerLow = 27;

// A fake transmitter whose sleeps wake late: sleep number k (counted over
// every frame it sends, from 0) overshoots by overNs[k] when given.
struct LateLine {
  FakeLine line;
  std::vector<std::pair<int, std::int64_t>> over;  // (sleep, overshoot ns)
  int sleeps = 0;
  IR ir;

  LateLine() {
    Clock c = tavo::testing::clock(line);
    auto inner = c.sleepUntil;
    c.sleepUntil = [this, inner](const timespec& deadline) {
      inner(deadline);
      for (const auto& [k, ns] : over)
        if (k == sleeps) line.nowNs += ns;
      ++sleeps;
    };
    ir = NewIR([this] { return Result<gpio::Output>(tavo::testing::output(line)); }, c);
  }
  LateLine(const LateLine&) = delete;
  LateLine& operator=(const LateLine&) = delete;
  // Sleep `k` of frame `frame` (28 sleeps a frame) wakes `ns` late.
  void late(int frame, int k, std::int64_t ns) { over.emplace_back(frame * 28 + k, ns); }
};

// Standard output and standard error sent to files while it lives.
struct Captured {
  fs::path dir;
  int saved[2] = {-1, -1};
  Captured() {
    dir = fs::temp_directory_path() / ("tavo-late-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    std::fflush(stdout);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      saved[fd - 1] = ::dup(fd);
      const int to = ::open((dir / (fd == STDOUT_FILENO ? "out" : "err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(to, fd);
      ::close(to);
    }
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  ~Captured() {
    restore();
    fs::remove_all(dir);
  }
  void restore() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (saved[fd - 1] < 0) continue;
      ::dup2(saved[fd - 1], fd);
      ::close(saved[fd - 1]);
      saved[fd - 1] = -1;
    }
  }
  std::string err() const { return readFile(dir / "err"); }
  std::string out() const { return readFile(dir / "out"); }
};

const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");

// The messages of the log lines in `err`, each checked for the timestamp
// fatal lines carry.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kStamp) && m.position(0) == 0) << "no timestamp: " << line;
    out.push_back(line.substr(20));
  }
  return out;
}

}  // namespace

TEST(LateFrames, APhaseHalfAMillisecondLateGivesOneLineNamingTheWorstPhase) {
  struct Case {
    const char* what;
    std::int64_t code;
    std::vector<std::pair<int, std::int64_t>> over;  // (sleep of the frame, ns)
    const char* line;                                // "" for none
  } cases[] = {
      {"on time", 0x1A2, {}, ""},
      {"a 0 bit's low 0.499 ms over", 0x000, {{sleepOfBitLow(4), 499'999}}, ""},
      {"a 0 bit's low 0.5 ms over", 0x000, {{sleepOfBitLow(4), 500'000}},
       "late frame: code 000, bit 4 low 1.500 ms instead of 1 ms; a receiver may read another code"},
      {"the worst of several", 0x1A2,
       {{kHeaderHigh, 600'000}, {sleepOfBitLow(0), 2'000'000}, {sleepOfBitLow(1), 1'999'000}},
       "late frame: code 1a2, bit 0 low 3.000 ms instead of 1 ms; a receiver may read another code"},
      {"a 1 bit's low", 0xFFF, {{sleepOfBitLow(11), 750'000}},
       "late frame: code fff, bit 11 low 2.750 ms instead of 2 ms; a receiver may read another code"},
      {"the header's high, a negative code", -1, {{kHeaderHigh, 1'250'000}},
       "late frame: code -01, header high 4.250 ms instead of 3 ms; a receiver may read another code"},
      {"the trailer's high", 0x421, {{kTrailerHigh, 900'000}},
       "late frame: code 421, trailer high 1.900 ms instead of 1 ms; a receiver may read another code"},
      {"the trailer's low only ends the frame", 0x070, {{kTrailerLow, 30'000'000}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LateLine late;
    for (const auto& [k, ns] : c.over) late.late(0, k, ns);
    Captured io;
    sendCode(late.ir, c.code);
    waitForLateReports(late.ir);
    const std::string err = io.err();
    io.restore();
    const auto lines = messages(err);
    if (c.line[0] == '\0') {
      EXPECT_TRUE(lines.empty()) << err;
    } else {
      ASSERT_EQ(lines.size(), 1u) << err;
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_TRUE(io.out().starts_with("Sent code: ")) << "the console line stays as it is: " << io.out();
  }
}

// Late frames within a second of the last line are counted, not written;
// the next line stands for them, named by the worst. It comes with the
// first frame after that second, late or not.
TEST(LateFrames, AtMostOneLineASecondWithTheCountOfTheFramesItStandsFor) {
  LateLine late;
  // Five late frames back to back (about 0.3 s); the fourth is the worst.
  late.late(0, sleepOfBitLow(7), 600'000);
  late.late(1, sleepOfBitLow(3), 700'000);
  late.late(2, sleepOfBitLow(2), 800'000);
  late.late(3, sleepOfBitLow(5), 4'000'000);
  late.late(4, kHeaderHigh, 900'000);
  Captured io;
  for (int i = 0; i < 5; ++i) {
    sendCode(late.ir, 0x100 + i);
    waitForLateReports(late.ir);  // the writer is free for each: only the second holds them back
  }
  const std::string afterBurst = io.err();

  // A second after the first line, a frame on time brings the held ones'.
  late.ir.clock.sleepUntil(timespec{late.ir.clock.now().tv_sec + 1, late.ir.clock.now().tv_nsec});
  sendCode(late.ir, 0x020);
  waitForLateReports(late.ir);
  const std::string afterSecond = io.err();
  // Nothing more is held: more frames on time bring no line.
  late.ir.clock.sleepUntil(timespec{late.ir.clock.now().tv_sec + 2, late.ir.clock.now().tv_nsec});
  sendCode(late.ir, 0x020);
  waitForLateReports(late.ir);
  const std::string atEnd = io.err();
  io.restore();

  const auto burst = messages(afterBurst);
  ASSERT_EQ(burst.size(), 1u) << afterBurst;
  EXPECT_EQ(burst[0], "late frame: code 100, bit 7 low 1.600 ms instead of 1 ms; a receiver may read another code");
  const auto all = messages(afterSecond);
  ASSERT_EQ(all.size(), 2u) << afterSecond;
  EXPECT_EQ(all[1],
            "late frames: 4 since the last report, the worst code 103, bit 5 low 5.000 ms instead of 1 ms; a "
            "receiver may read other codes");
  EXPECT_EQ(atEnd, afterSecond);
}

// When no frame follows, the frames held are reported a second after the
// last line all the same.
TEST(LateFrames, HeldFramesAreReportedWhenNoFrameFollows) {
  LateLine late;
  late.late(0, sleepOfBitLow(1), 600'000);
  late.late(1, sleepOfBitLow(1), 600'000);
  late.late(2, sleepOfBitLow(1), 700'000);
  Captured io;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) sendCode(late.ir, 0);
  std::string err;
  for (int i = 0; i < 1000 && messages(err = io.err()).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto took = std::chrono::steady_clock::now() - begun;
  io.restore();
  const auto lines = messages(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[1],
            "late frames: 2 since the last report, the worst code 000, bit 1 low 1.700 ms instead of 1 ms; a "
            "receiver may read other codes");
  EXPECT_GE(took, std::chrono::seconds(1)) << "one line a second at most";
}

// Once the line is left (the process is ending), no late-frame line comes
// after the end's own, not even for frames held back before.
TEST(LateFrames, NoLineOnceTheLineIsLeft) {
  LateLine late;
  late.late(0, sleepOfBitLow(1), 600'000);
  late.late(1, sleepOfBitLow(1), 600'000);
  Captured io;
  sendCode(late.ir, 0);
  waitForLateReports(late.ir);
  sendCode(late.ir, 0);  // held: within the second
  leaveLow(late.ir);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the held frame's second
  const std::string err = io.err();
  io.restore();
  const auto lines = messages(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(lines[0].starts_with("late frame: code 000, bit 1 low 1.600 ms")) << lines[0];
}

// Standard error stalled (a full pipe nobody reads): frames go on, and the
// frames late meanwhile are counted, reported once it drains.
TEST(LateFrames, AStalledStandardErrorStallsNoFrame) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  // Fill the pipe so the next write blocks.
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(p[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(p[1], F_SETFL, 0);

  LateLine late;
  constexpr int kFrames = 30;  // about 1.6 s of frames on the fake clock
  for (int f = 0; f < kFrames; ++f) late.late(f, sleepOfBitLow(6), 1'000'000);
  Captured io;
  ::dup2(p[1], STDERR_FILENO);
  for (int f = 0; f < kFrames; ++f) sendCode(late.ir, 0x421);
  const std::string out = io.out();
  // Drain: the first line, then the one for the frames held behind it.
  std::mutex readMutex;
  std::string err;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(readMutex);
      err.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto read = [&] {
    std::lock_guard lock(readMutex);
    return err;
  };
  waitForLateReports(late.ir);
  for (int i = 0; i < 1000 && read().find("late frames:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waitForLateReports(late.ir);
  }
  io.restore();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  EXPECT_EQ(out.size(), kFrames * std::string("Sent code: 421\n").size()) << "every frame was sent";
  const auto lines = messages(err.substr(filled));
  ASSERT_EQ(lines.size(), 2u) << err.substr(filled);
  EXPECT_TRUE(lines[0].starts_with("late frame: code 421, bit 6 low 2.000 ms")) << lines[0];
  // Appended, not "literal" + string: armhf's g++ 12 sees a false overlap there (-Wrestrict).
  std::string want = "late frames: ";
  want += std::to_string(kFrames - 1);
  want += " since the last report";
  EXPECT_TRUE(lines[1].starts_with(want)) << lines[1];
}
