// tavo-pi-stopper PID PINS: for the Pi test's guest (tests/pi/init). Reads
// PINS, the Pi controller's debugfs pin list, until pin 26 is an output at
// high ("pin 26 (gpio26) ... function gpio_out in hi"), then sends SIGINT to
// PID at once: a stop that comes while the line is high, in a frame's first
// high phase, which the service must end with a low drive. A shell loop
// reads too slowly for that (a fork per read under emulation), hence this.
// Prints the reads it took; exit status 0 signalled, 1 gave up after 20 s
// (or PID ended), 2 usage or PINS unreadable.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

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
  static char buf[1 << 16];
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (long reads = 1;; ++reads) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n < 0) {
      std::perror(argv[2]);
      return 2;
    }
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const std::size_t at = text.find("pin 26 (gpio26)");
    if (at != std::string_view::npos) {
      const std::string_view line = text.substr(at, text.find('\n', at) - at);
      if (line.find("gpio_out in hi") != std::string_view::npos) {
        ::kill(pid, SIGINT);
        std::printf("SIGINT after %ld reads: %.*s\n", reads, static_cast<int>(line.size()), line.data());
        return 0;
      }
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 20 || ::kill(pid, 0) != 0) {
      std::printf("pin 26 never read high in %ld reads\n", reads);
      return 1;
    }
    // 0.1 ms between reads: many reads in the 3 ms header, and the CPU (the
    // guest has one) left to the service.
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
}
