#include "transmitter/ir.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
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
  std::mutex mutex;       // held for each drive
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
  // Once the end has begun, no drive goes through, even before the end has
  // left the line: no frame rises after a stop is decided.
  if (g.left || isEnding()) return Error{"drive line " + std::to_string(ir.pin) + ": the process is ending"};
  Failure f = gpio::drive(ir.line, high);
  g.mayBeHigh = high || f.has_value();
  return f;
}

// Writes the frame's console line, unless the end has begun: no line follows
// the one the end of the process writes.
Failure say(const IR&, std::string_view text) {
  // A console that fails (a full disk, a hung-up terminal) loses the line
  // and the frames go on. A reader that goes away is another matter: SIGPIPE
  // keeps its default action, so the next line ends the service, as it ends
  // any program. Under systemd that cannot happen: IgnoreSIGPIPE=yes, its
  // default, turns it into an EPIPE that is passed over here. A reader that
  // stalls holds this thread, never the gate: the end still leaves the line
  // low, and a fatal line is still written.
  if (!print(text)) return Error{"print: the process is ending"};
  return std::nullopt;
}

// Writes `high` and holds it for `ms`: an absolute deadline counted from the
// moment the write returned, so neither a slow write nor an interrupted
// sleep cuts the phase short. That moment goes to `wrote` when asked.
Failure phase(const IR& ir, bool high, int ms, timespec* wrote = nullptr) {
  if (Failure f = drive(ir, high)) return f;
  const timespec at = ir.clock.now();
  if (wrote != nullptr) *wrote = at;
  ir.clock.sleepUntil(plusMs(at, ms));
  return std::nullopt;
}

std::int64_t nsBetween(const timespec& from, const timespec& to) {
  return (static_cast<std::int64_t>(to.tv_sec) - from.tv_sec) * 1'000'000'000 + (to.tv_nsec - from.tv_nsec);
}

// The phases of one frame as they ran: each lasts from the moment its write
// returned to the moment the next write returned, as a receiver sees it.
struct FrameWatch {
  std::int64_t code = 0;
  bool begun = false;
  PhaseRun last;  // the phase under way
  timespec lastAt{};
  std::optional<LateFrame> late;  // the worst phase 0.5 ms or more past its length

  // A write returned at `at`, beginning the given phase: the one before ends.
  void began(const timespec& at, std::size_t element, bool high, int ms) {
    if (begun) {
      last.ns = nsBetween(lastAt, at);
      if (last.overNs() >= kLateNs && (!late || last.overNs() > late->worst.overNs())) late = LateFrame{code, last};
    }
    begun = true;
    last = PhaseRun{element, high, ms, 0};
    lastAt = at;
  }
};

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
  return IR{gpio::kLine, line.value(), std::move(clock), std::make_shared<Turns>(), std::make_shared<Gate>(),
            newLateReports()};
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
  tightenTimerSlack();
  FrameWatch watch;
  watch.code = code;
  const auto phases = framePhases(code);
  for (std::size_t i = 0; i < phases.size(); ++i) {
    timespec at{};
    if (Failure f = phase(ir, true, phases[i].highMs, &at)) fatal(f->text);
    watch.began(at, i, true, phases[i].highMs);
    if (Failure f = phase(ir, false, phases[i].lowMs, &at)) fatal(f->text);
    watch.began(at, i, false, phases[i].lowMs);
  }
  noteFrame(ir.late, watch.lastAt, watch.late);
  if (Failure f = say(ir, consoleLine(code))) fatal(f->text);

  lock.lock();
  ++t.serving;
  lock.unlock();
  t.served.notify_all();
}

void waitForLateReports(const IR& ir) { waitForReports(*ir.late); }

void leaveLow(const IR& ir) {
  Gate& g = *ir.gate;
  std::lock_guard lock(g.mutex);
  g.left = true;
  if (g.mayBeHigh) g.mayBeHigh = gpio::drive(ir.line, false).has_value();
  endReports(*ir.late);
}

}  // namespace tavo
