#include "service/service.hpp"

#include <csignal>
#include <string>
#include <thread>

#include "common/ending.hpp"
#include "service/commands.hpp"
#include "service/dispatcher.hpp"
#include "service/endpoint.hpp"
#include "service/stop_queue.hpp"

namespace tavo {

void serveUntilStopped(const IR& ir) {
  // From here on, every end of the process (a stop, a failure on any
  // thread) leaves the line low first.
  setLastStep([ir] { leaveLow(ir); });

  // Everything here lives until the process ends and is never released.
  static Dispatcher d = newDispatcher();
  registerAmpCommands(d, ir);

  Result<Fd> signals = subscribeStopSignals();
  if (!signals) fatal(signals.error().text);
  Result<std::unique_ptr<StopQueue>> queue = newStopQueue();
  if (!queue) fatal(queue.error().text);
  StopQueue& ch = *queue.value();

  // The halt command runs as soon as it is matched, never behind frames.
  if (Failure f = addCommand(
          d, std::string(kHaltAddress), [&ch](const osc::Message&) { put(ch, SIGINT); }, Lane::AtOnce))
    fatal(f->text);

  start(d);
  std::thread([] { runEndpoint(d); }).detach();

  (void)take(ch, signals.value());
  stop("sent\n");
}

}  // namespace tavo
