#include "transmitter/ir.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>

#include "transmitter/frame.hpp"
#include "transmitter/log.hpp"

namespace tavo {

// A ticket lock: each caller draws a number and waits until it is served.
struct Turns {
  std::mutex mutex;
  std::condition_variable served;
  std::uint64_t next = 0;
  std::uint64_t serving = 0;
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

// Holds the level written at `since` for `ms`: an absolute deadline counted
// from the write, so neither a slow write nor an interrupted sleep cuts the
// phase short.
void hold(timespec since, int ms) {
  timespec deadline = since;
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void writeOut(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console does not stop the amplifier
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

IR NewIR(const std::function<Result<gpio::Output>()>& gainAccess) {
  Result<gpio::Output> line = gainAccess();
  if (!line) fatal(line.error().text);
  return IR{gpio::kLine, line.value(), std::make_shared<Turns>()};
}

void sendHiLo(const IR& ir, int hiMs, int loMs) {
  tightenTimerSlack();
  hold(gpio::drive(ir.line, true), hiMs);
  hold(gpio::drive(ir.line, false), loMs);
}

void sendCode(const IR& ir, std::int64_t code) {
  Turns& t = *ir.turns;
  std::unique_lock lock(t.mutex);
  const std::uint64_t ticket = t.next++;
  t.served.wait(lock, [&] { return t.serving == ticket; });
  lock.unlock();

  for (const Phase& p : framePhases(code)) sendHiLo(ir, p.highMs, p.lowMs);
  writeOut(consoleLine(code));

  lock.lock();
  ++t.serving;
  lock.unlock();
  t.served.notify_all();
}

}  // namespace tavo
