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

[[noreturn]] void end(int status, int fd, std::string_view text) {
  if (ending.exchange(true)) {
    for (;;) ::pause();  // the first one out is ending the process
  }
  {
    LastStep& s = lastStep();
    std::lock_guard lock(s.mutex);
    if (s.step) s.step();
  }
  std::fflush(stdout);
  (void)writeAll(fd, text);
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

void setLastStep(std::function<void()> step) {
  LastStep& s = lastStep();
  std::lock_guard lock(s.mutex);
  s.step = std::move(step);
}

}  // namespace tavo
