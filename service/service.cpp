#include "service/service.hpp"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>

#include "common/ending.hpp"
#include "common/write_all.hpp"
#include "service/commands.hpp"
#include "service/endpoint.hpp"
#include "service/stop_queue.hpp"

namespace tavo {

Failure addHalt(Dispatcher& d) {
  return addCommand(d, std::string(kHaltAddress), [](const osc::Message&) { stop("sent\n"); }, Lane::Stop);
}

bool reportOnStderr(std::string_view message) {
  // Room for a short line: the write does not wait.
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  (void)writeAll(STDERR_FILENO, logLine(message, std::time(nullptr)));  // a log that fails loses the line
  return true;
}

void serveUntilStopped(const IR& ir) {
  // From here on, every end of the process (a stop, a failure on any
  // thread) leaves the line low first.
  setLastStep([ir] { leaveLow(ir); });

  // Everything here lives until the process ends and is never released.
  static Dispatcher d = newDispatcher();
  d.report = reportOnStderr;
  registerAmpCommands(d, ir);
  if (Failure f = addHalt(d)) fatal(f->text);

  Result<Fd> signals = subscribeStopSignals();
  if (!signals) fatal(signals.error().text);
  Result<std::unique_ptr<StopQueue>> queue = newStopQueue();
  if (!queue) fatal(queue.error().text);
  StopQueue& ch = *queue.value();

  start(d);
  std::thread([] { runEndpoint(d); }).detach();

  (void)take(ch, signals.value());
  stop("sent\n");
}

}  // namespace tavo
