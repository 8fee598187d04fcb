#include "common/ending.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/write_all.hpp"

namespace tavo {
namespace {

std::atomic<bool> ending{false};

struct LastStep {
  std::mutex mutex;
  std::function<void()> step;
};

LastStep& lastStep() {
  static LastStep* s = new LastStep;  // NOLINT(cppcoreguidelines-owning-memory): never freed, so usable until _exit
  return *s;
}

// Held for each console line and for the stop's own line, never by a fatal
// ending.
std::mutex& console() {
  static auto* m = new std::mutex;  // NOLINT(cppcoreguidelines-owning-memory): never freed, so usable until _exit
  return *m;
}

[[noreturn]] void end(int status, int fd, std::string_view text) {
  if (ending.exchange(true)) {
    for (;;) ::pause();  // the first one out is ending the process
  }
  {
    LastStep& s = lastStep();
    std::lock_guard lock(s.mutex);
    if (s.step) s.step();
  }
  if (fd == STDOUT_FILENO) {
    // After the console line being written, if any; none follows, as every
    // later one sees `ending`.
    std::lock_guard lock(console());
    std::fflush(stdout);
    (void)writeAll(fd, text);
  } else {
    (void)writeAll(fd, text);  // a stalled console does not hold it up
  }
  ::_exit(status);
}

}  // namespace

std::string logLine(std::string_view message, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  return line;
}

void fatal(std::string_view message) { end(1, STDERR_FILENO, logLine(message, std::time(nullptr))); }

void stop(std::string_view text) { end(0, STDOUT_FILENO, text); }

bool print(std::string_view text) {
  std::lock_guard lock(console());
  if (ending.load()) return false;
  (void)writeAll(STDOUT_FILENO, text);
  return true;
}

bool isEnding() { return ending.load(); }

void setLastStep(std::function<void()> step) {
  LastStep& s = lastStep();
  std::lock_guard lock(s.mutex);
  s.step = std::move(step);
}

}  // namespace tavo
