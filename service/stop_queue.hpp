#pragma once
// The stop queue: one slot for a signal number, fed by SIGHUP, SIGINT and
// SIGQUIT, and read once, by main. (The halt command ends the process itself,
// on the thread that matched it: see addHalt.)

#include <memory>
#include <mutex>
#include <optional>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tavo {

struct StopQueue {
  std::mutex mutex;
  std::optional<int> slot;
  Fd ready;  // an eventfd, readable while the slot holds an item
};

Result<std::unique_ptr<StopQueue>> newStopQueue();

// Puts `signo` into the slot if it is free; drops it otherwise. Never waits.
bool tryPut(StopQueue& q, int signo);

// SIGHUP, SIGINT and SIGQUIT, delivered to a descriptor instead of acting by
// default. Subscribe from main before any other thread starts: the signals
// are blocked in the calling thread and so in every thread started after it.
// Their disposition is reset to the default first, so a service started with
// them ignored (as a shell does for a program started with '&') still gets
// them. All other signals keep their default actions.
Result<Fd> subscribeStopSignals();

// Waits until an item can be taken, delivering arrivals on `signals` into
// the slot meanwhile, and takes it.
int take(StopQueue& q, const Fd& signals);

}  // namespace tavo
