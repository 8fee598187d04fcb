// tavo-pi-stopper PID PINS: for the Pi test's guest (tests/pi/init). Stops
// the service (SIGINT) while line 26 is high in the middle of a frame, the
// case where the stop must drive the line low itself.
//
// A stop takes the service a few milliseconds under emulation, longer than
// most phases, so a stop sent when the line reads high would often land in
// a low phase. So the transmitting thread is held still first: the service's
// threads are kept off the last CPU, where a real-time busy loop runs; once
// PINS (the Pi controller's debugfs pin list) shows pin 26 an output at
// high ("pin 26 (gpio26) ... function gpio_out in hi"), the thread asleep in
// clock_nanosleep (the transmitter, between two writes) is moved onto that
// CPU, where it cannot wake. If the line still reads high, SIGINT follows;
// if not (the phase ended meanwhile), the thread is let go and the next high
// phase awaited. 0.3 s after the signal the busy loop ends, and the held
// thread runs only to be ended with its process. The guest must have real-
// time throttling off (sched_rt_runtime_us -1) and two CPUs or more; with one,
// SIGINT simply follows the first high reading.
//
// Prints what it did; exit status 0 signalled with the transmitter held at
// high, 1 gave up after 20 s (or PID ended), 2 usage or PINS unreadable,
// 3 signalled without holding the transmitter.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr long kClockNanosleep = 115;  // arm64's system call number

char buf[1 << 16];

// Whether PINS shows pin 26 an output at high.
int high(int fd) {
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) return -1;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const std::size_t at = text.find("pin 26 (gpio26)");
  if (at == std::string_view::npos) return 0;
  const std::string_view line = text.substr(at, text.find('\n', at) - at);
  return line.find("gpio_out in hi") != std::string_view::npos ? 1 : 0;
}

std::vector<pid_t> tasks(pid_t pid) {
  std::vector<pid_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    ::closedir(d);
  }
  return out;
}

long syscallOf(pid_t pid, pid_t tid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char s[64] = {};
  const ssize_t n = ::read(fd, s, sizeof s - 1);
  ::close(fd);
  return n > 0 && s[0] >= '0' && s[0] <= '9' ? std::atol(s) : -1;
}

void pin(pid_t tid, int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  ::sched_setaffinity(tid, sizeof set, &set);
}

void pause100us() {
  const timespec t{0, 100'000};
  ::nanosleep(&t, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavo-pi-stopper PID PINS\n");
    return 2;
  }
  const pid_t pid = static_cast<pid_t>(std::atol(argv[1]));
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[2]);
    return 2;
  }
  const int cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  const int hold = cpus - 1;
  pid_t loop = -1;
  if (cpus >= 2) {
    pin(0, 0, hold - 1);
    for (pid_t t : tasks(pid)) pin(t, 0, hold - 1);
    loop = ::fork();
    if (loop == 0) {
      pin(0, hold, hold);
      const sched_param p{1};
      ::sched_setscheduler(0, SCHED_FIFO, &p);
      volatile unsigned long spins = 0;
      for (;;) {
        const unsigned long next = spins + 1;
        spins = next;
      }
    }
  }
  const auto end = [&](int status) {
    if (loop > 0) {
      ::kill(loop, SIGKILL);
      ::waitpid(loop, nullptr, 0);
    }
    return status;
  };

  const time_t start = std::time(nullptr);
  for (long reads = 1;; ++reads) {
    const int h = high(fd);
    if (h < 0) {
      std::perror(argv[2]);
      return end(2);
    }
    if (h == 1 && loop <= 0) {
      ::kill(pid, SIGINT);
      std::printf("SIGINT after %ld reads, the line high (one CPU: the transmitter not held)\n", reads);
      return end(3);
    }
    if (h == 1) {
      pid_t held = -1;
      for (pid_t t : tasks(pid))
        if (syscallOf(pid, t) == kClockNanosleep) {
          held = t;
          pin(t, hold, hold);
          break;
        }
      if (held > 0 && high(fd) == 1) {
        ::kill(pid, SIGINT);
        std::printf("SIGINT after %ld reads, the line high, the transmitter (thread %d) held\n", reads,
                    static_cast<int>(held));
        std::fflush(stdout);
        const timespec t{0, 300'000'000};
        ::nanosleep(&t, nullptr);
        return end(0);
      }
      if (held > 0) pin(held, 0, hold - 1);  // held in a low phase: let it go
    }
    if (std::time(nullptr) - start > 20 || ::kill(pid, 0) != 0) {
      std::printf("the line never read high with the transmitter held, in %ld reads\n", reads);
      return end(1);
    }
    pause100us();
  }
}
