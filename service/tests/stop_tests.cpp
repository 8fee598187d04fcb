// The halt as the service registers it, on a fake transmitter whose clock
// moves only when it sleeps: which frames go out before the stop, and where
// the line is left. Each case ends its process as the service does, so each
// runs in a child of its own; the end's last step (the line left low, then
// the phases written) and the console both go to standard error, which the
// case is judged on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ending.hpp"
#include "common/write_all.hpp"
#include "osc/timetag.hpp"
#include "service/commands.hpp"
#include "service/dispatcher.hpp"
#include "service/service.hpp"
#include "tests/support/fake_line.hpp"
#include "tests/support/osc_encode.hpp"

using namespace tavo;
using namespace tavo::testing;
using osc::MessageBuilder;
using namespace std::chrono_literals;

namespace {

// The wall clock the fake one stands for: 2026-12-21 00:00:00 UTC at 0 ns.
constexpr std::int64_t kWallAtZeroNs = 1'797'811'200'000'000'000;

std::chrono::system_clock::time_point wallAt(std::int64_t fakeNs) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(kWallAtZeroNs + fakeNs)));
}

std::int64_t fakeNsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() - kWallAtZeroNs;
}

osc::Packet decoded(const osc::Datagram& d) {
  auto r = osc::decode(osc::view(d));
  if (!r.ok() || !r.value()) {
    (void)writeAll(STDERR_FILENO, "a test datagram does not decode\n");
    ::_exit(3);
  }
  return *r.value();
}

// Dispatches `d`, which must outlive the calls it queues no longer than this
// returns (the dispatcher copies what it keeps).
void send(Dispatcher& d, const osc::Datagram& datagram) { dispatch(d, decoded(datagram)); }

osc::Datagram message(const std::string& address) { return MessageBuilder(address).bytes(); }
osc::Datagram code(int c) { return MessageBuilder("/tavo/amp/code").i(c).bytes(); }

// The phases of the frame for `bits`, as phaseList() writes them: header
// 3/1, each bit most significant first (1: 1/2, 0: 1/1), trailer 1/21.
std::string frame(int bits) {
  std::string text = "3/1";
  for (int b = 11; b >= 0; --b) text += (bits >> b & 1) != 0 ? " 1/2" : " 1/1";
  return text + " 1/21";
}

std::string regexFor(const std::string& text) {
  std::string re = "^";
  for (const char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return re + "$";
}

// In the child: the console on standard error, and the end's last step
// leaving the line low and then writing its phases there.
void judgeOnStderr(const IR& ir, const FakeLine& line) {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  setLastStep([ir, &line] {
    leaveLow(ir);
    (void)writeAll(STDERR_FILENO, "line: " + phaseList(line) + "\n");
  });
}

[[noreturn]] void notStopped() {
  (void)writeAll(STDERR_FILENO, "not stopped\n");
  ::_exit(3);
}

struct Drained {
  FakeLine line;
  IR ir = fakeTransmitter(line);
  Dispatcher d = newDispatcher(Limits{}, WallClock{[this] { return wallAt(line.nowNs); },
                                                   [](std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                                                      std::chrono::system_clock::time_point) { wake.wait(lock); }});
  Drained() {
    registerAmpCommands(d, ir);
    if (addHalt(d)) ::_exit(3);
    judgeOnStderr(ir, line);
  }
};

}  // namespace

// A bundle's messages are dispatched in the order it holds them, nested
// bundles after them: a halt after "power off" stops the service once the
// power-off frame is out, and its console line. Frames that other datagrams
// left queued are dropped; a frame already on the line is finished first.
// A halt with nothing of its own before it stops at once, even mid-frame.
TEST(Halt, WaitsForTheFramesOfItsOwnBundleOnly) {
  const osc::Datagram off = message("/tavo/amp/power/off");
  const osc::Datagram halt = message("/tavo/amp/halt");
  struct Case {
    const char* what;
    std::function<void(Drained&)> send;
    std::string out;
  } cases[] = {
      {"power off, then halt",
       [&](Drained& r) { send(r.d, osc::bundle(osc::TimeTag{1}, {off, halt})); },
       "Sent code: 1ae\nline: " + frame(0x1AE) + "\nsent\n"},
      {"power off, then the halt in a nested bundle",
       [&](Drained& r) { send(r.d, osc::bundle(osc::TimeTag{1}, {osc::bundle(osc::TimeTag{1}, {halt}), off})); },
       "Sent code: 1ae\nline: " + frame(0x1AE) + "\nsent\n"},
      {"both tagged half a second ahead",
       [&](Drained& r) {
         send(r.d, osc::bundle(osc::fromSystemTime(wallAt(r.line.nowNs) + 500ms), {off, halt}));
         drain(r.d);  // not due yet
         r.line.nowNs += 500'000'000;
       },
       "Sent code: 1ae\nline: " + frame(0x1AE) + "\nsent\n"},
      {"behind frames other datagrams queued",
       [&](Drained& r) {
         for (int i = 0; i < 3; ++i) send(r.d, message("/tavo/amp/vol/up"));
         send(r.d, osc::bundle(osc::TimeTag{1}, {off, halt, message("/tavo/amp/vol/down")}));
       },
       "Sent code: 1ae\nline: " + frame(0x1AE) + "\nsent\n"},
      {"while another datagram's frame is on the line",
       [&](Drained& r) {
         for (int i = 0; i < 3; ++i) send(r.d, message("/tavo/amp/vol/up"));
         r.line.onSleep = [&r, &off, &halt, sleeps = 0]() mutable {
           if (++sleeps == 5) send(r.d, osc::bundle(osc::TimeTag{1}, {off, halt}));  // in bit 11
         };
       },
       "Sent code: 1a2\nSent code: 1ae\nline: " + frame(0x1A2) + " " + frame(0x1AE) + "\nsent\n"},
      {"a halt alone, mid-frame",
       [&](Drained& r) {
         for (int i = 0; i < 3; ++i) send(r.d, message("/tavo/amp/vol/up"));
         r.line.onSleep = [&r, &halt, sleeps = 0]() mutable {
           if (++sleeps == 5) send(r.d, halt);  // as the bit 10 high begins
         };
       },
       "line: 3/1 1/1 0/0\nsent\n"},
      {"a halt first in its bundle",
       [&](Drained& r) { send(r.d, osc::bundle(osc::TimeTag{1}, {halt, off})); },
       "line: low left\nsent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          Drained r;
          c.send(r);
          drain(r.d);
          notStopped();
        },
        ::testing::ExitedWithCode(0), regexFor(c.out));
  }
}

namespace {

// A fake clock shared by the transmitter's thread and the dispatcher's
// timer, as one simulated time: the transmitter's sleep moves it, but never
// past a moment the timer waits for before the timer has done what that
// moment asks and waits again.
struct Simulated {
  FakeLine line;
  std::mutex mutex;
  std::condition_variable changed;
  bool timerWaits = false;
  std::int64_t timerAtNs = LLONG_MAX;  // what it waits for
  Dispatcher* d = nullptr;

  void timerWait(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 std::chrono::system_clock::time_point until) {
    {
      std::lock_guard l(mutex);
      timerWaits = true;
      timerAtNs = until == std::chrono::system_clock::time_point::max() ? LLONG_MAX : fakeNsOf(until);
    }
    changed.notify_all();
    wake.wait(lock);
    std::lock_guard l(mutex);
    timerWaits = false;
  }

  void sleepUntil(const timespec& deadline) {
    const std::int64_t target = static_cast<std::int64_t>(deadline.tv_sec) * 1'000'000'000 + deadline.tv_nsec;
    std::unique_lock l(mutex);
    for (;;) {
      changed.wait(l, [this] { return timerWaits; });
      if (timerAtNs > target) break;
      if (line.nowNs < timerAtNs) line.nowNs = timerAtNs;
      timerWaits = false;
      l.unlock();
      clockMoved(*d);
      l.lock();
    }
    if (line.nowNs < target) line.nowNs = target;
  }
};

}  // namespace

// Twenty frames queued, then a bundle holding a halt for later: the stop
// comes when the halt is due, wherever the frame on the line stands, and no
// frame rises after it.
TEST(Halt, ADueHaltEndsTheFrameOnTheLine) {
  const std::string zero = frame(0x000);  // 50 ms
  struct Case {
    const char* what;
    std::int64_t dueNs;  // after the first frame began
    std::string out;
  } cases[] = {
      {"due in the fourth frame's bit 11",
       156'250'000,  // 3 x 50 ms, then 3 ms header high, 1 ms low, bit 11's 1 ms high, 1 ms low, 0.25 ms of bit 10 high
       "Sent code: 000\nSent code: 000\nSent code: 000\nline: " + zero + " " + zero + " " + zero +
           " 3/1 1/1 0.250/0\nsent\n"},
      // The fifth frame is whole; the stop comes before its console line.
      {"due as the fifth frame ends", 250'000'000,
       "Sent code: 000\nSent code: 000\nSent code: 000\nSent code: 000\nline: " + zero + " " + zero +
           " " + zero + " " + zero + " " + zero + "\nsent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          static Simulated sim;
          const IR ir = NewIR([] { return Result<gpio::Output>(output(sim.line)); },
                              Clock{[] {
                                      const std::int64_t ns = sim.line.nowNs;
                                      return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
                                    },
                                    [](const timespec& t) { sim.sleepUntil(t); }});
          static Dispatcher d = newDispatcher(
              Limits{}, WallClock{[] { return wallAt(sim.line.nowNs); },
                                  [](std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                                     std::chrono::system_clock::time_point until) { sim.timerWait(wake, lock, until); }});
          sim.d = &d;
          registerAmpCommands(d, ir);
          if (addHalt(d)) ::_exit(3);
          judgeOnStderr(ir, sim.line);
          for (int i = 0; i < 20; ++i) send(d, code(0));
          send(d, osc::bundle(osc::fromSystemTime(wallAt(sim.line.nowNs + c.dueNs)), {message("/tavo/amp/halt")}));
          start(d);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(0), regexFor(c.out));
  }
}
