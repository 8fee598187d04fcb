#include "transmitter/ir.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "common/ending.hpp"
#include "common/write_all.hpp"
#include "transmitter/frame.hpp"

namespace tavo {

// A ticket lock: each caller draws a number and waits until it is served.
struct Turns {
  std::mutex mutex;
  std::condition_variable served;
  std::uint64_t next = 0;
  std::uint64_t serving = 0;
};

struct Gate {
  std::mutex mutex;       // held for each drive and each console line
  bool left = false;      // the line has been left: no drive goes through any more
  bool mayBeHigh = true;  // the level may be high: before the first drive, after a failed one, or after a high one
};

namespace {

// Wake-ups are coalesced by up to the thread's timer slack (50 us by
// default); transmitting threads ask for the least the kernel allows.
void tightenTimerSlack() {
  thread_local bool done = false;
  if (!done) {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    done = true;
  }
}

timespec plusMs(timespec t, int ms) {
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
  if (t.tv_nsec >= 1'000'000'000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1'000'000'000L;
  }
  return t;
}

// One write through the gate.
Failure drive(const IR& ir, bool high) {
  Gate& g = *ir.gate;
  std::lock_guard lock(g.mutex);
  if (g.left) return Error{"drive line " + std::to_string(ir.pin) + ": the process is ending"};
  Failure f = gpio::drive(ir.line, high);
  g.mayBeHigh = high || f.has_value();
  return f;
}

// Writes the frame's console line through the gate, so that no line follows
// the one the end of the process writes.
Failure say(const IR& ir, std::string_view text) {
  Gate& g = *ir.gate;
  std::lock_guard lock(g.mutex);
  if (g.left) return Error{"print: the process is ending"};
  // A console that fails (a full disk, a hung-up terminal) loses the line
  // and the frames go on. A reader that goes away is another matter: SIGPIPE
  // keeps its default action, so the next line ends the service, as it ends
  // any program. Under systemd that cannot happen: IgnoreSIGPIPE=yes, its
  // default, turns it into an EPIPE that is passed over here.
  (void)writeAll(STDOUT_FILENO, text);
  return std::nullopt;
}

// Writes `high` and holds it for `ms`: an absolute deadline counted from the
// moment the write returned, so neither a slow write nor an interrupted
// sleep cuts the phase short.
Failure phase(const IR& ir, bool high, int ms) {
  if (Failure f = drive(ir, high)) return f;
  ir.clock.sleepUntil(plusMs(ir.clock.now(), ms));
  return std::nullopt;
}

}  // namespace

Clock monotonicClock() {
  return Clock{[] {
                 timespec now{};
                 ::clock_gettime(CLOCK_MONOTONIC, &now);
                 return now;
               },
               [](const timespec& deadline) {
                 while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
                 }
               }};
}

IR NewIR(const std::function<Result<gpio::Output>()>& gainAccess, Clock clock) {
  Result<gpio::Output> line = gainAccess();
  if (!line) fatal(line.error().text);
  return IR{gpio::kLine, line.value(), std::move(clock), std::make_shared<Turns>(), std::make_shared<Gate>()};
}

Failure sendHiLo(const IR& ir, int hiMs, int loMs) {
  tightenTimerSlack();
  if (Failure f = phase(ir, true, hiMs)) return f;
  return phase(ir, false, loMs);
}

void sendCode(const IR& ir, std::int64_t code) {
  Turns& t = *ir.turns;
  std::unique_lock lock(t.mutex);
  const std::uint64_t ticket = t.next++;
  t.served.wait(lock, [&] { return t.serving == ticket; });
  lock.unlock();

  // Once the line is left, the end is under way and fatal never returns.
  for (const Phase& p : framePhases(code)) {
    if (Failure f = sendHiLo(ir, p.highMs, p.lowMs)) fatal(f->text);
  }
  if (Failure f = say(ir, consoleLine(code))) fatal(f->text);

  lock.lock();
  ++t.serving;
  lock.unlock();
  t.served.notify_all();
}

void leaveLow(const IR& ir) {
  Gate& g = *ir.gate;
  std::lock_guard lock(g.mutex);
  g.left = true;
  if (g.mayBeHigh) g.mayBeHigh = gpio::drive(ir.line, false).has_value();
}

}  // namespace tavo
