/*
 * Formats timestamped log lines and ends the process with one last text, written by whichever
 * thread asks first.
 */
#include "transmitter/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace tavo {
namespace {

std::atomic<bool> ending{false};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted before any byte went out, so the same text is tried again; any other error
      // drops the rest.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void end(int status, int fd, std::string_view text) {
  // Only the first caller gets false here; later ones never return.
  if (ending.exchange(true)) {
    for (;;) ::pause();  // the first one out is ending the process
  }
  // _exit doesn't flush stdio, so buffered output must go out now, ahead of the final text.
  std::fflush(stdout);
  writeAll(fd, text);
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

}  // namespace tavo
