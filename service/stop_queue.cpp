/*
 * Carries stop signals from the kernel to the thread that calls take. Once they are blocked, they
 * arrive on a signalfd, which take polls beside an eventfd, moving arrivals through tryPut into a
 * slot for one number. The mutex-guarded slot decides; the eventfd only wakes the poll.
 */
#include "service/stop_queue.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "common/system_error.hpp"
#include "common/write_all.hpp"

namespace tavo {
namespace {

void markReady(StopQueue& q) {
  const std::uint64_t one = 1;
  (void)writeAll(q.ready.get(), &one, sizeof one);  // fails only when the counter is full: it is ready then
}

}  // namespace

Result<std::unique_ptr<StopQueue>> newStopQueue() {
  auto q = std::make_unique<StopQueue>();
  q->ready = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!q->ready.valid()) return Error{"eventfd: " + systemReason(errno)};
  return q;
}

bool tryPut(StopQueue& q, int signo) {
  std::lock_guard lock(q.mutex);
  // The first signal wins: SIGINT followed by SIGQUIT before a take leaves SIGINT.
  if (q.slot) return false;
  q.slot = signo;
  markReady(q);
  return true;
}

Result<Fd> subscribeStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT}) {
    std::signal(s, SIG_DFL);
    sigaddset(&set, s);
  }
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return Error{"block signals: " + systemReason(err)};
  // Non-blocking, so that take's read loop ends once no signal is left.
  Fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) return Error{"signalfd: " + systemReason(errno)};
  return fd;
}

int take(StopQueue& q, const Fd& signals) {
  for (;;) {
    {
      std::lock_guard lock(q.mutex);
      // Checked before each poll, so an item already there is returned without waiting.
      if (q.slot) {
        const int signo = *q.slot;
        q.slot.reset();
        return signo;
      }
    }
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {q.ready.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        tryPut(q, static_cast<int>(info.ssi_signo));
    }
    if (fds[1].revents & POLLIN) {
      // One read zeroes the counter, however many marks it holds; otherwise poll would keep
      // returning at once.
      std::uint64_t n = 0;
      (void)!::read(q.ready.get(), &n, sizeof n);
    }
  }
}

}  // namespace tavo
