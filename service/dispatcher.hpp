#pragma once
// The dispatcher: a registry from OSC address to command handler, the one
// thread that runs queued handlers, and the timer that releases bundles when
// their time tags come.
//
// Design: reception never waits for a handler. The endpoint matches each
// message against the registry at once; handlers that must not wait behind
// frames run there and then, and every other handler call is queued, with a
// copy of its message, in arrival order. A bundle whose time tag lies ahead
// waits in one store, holding a copy of its elements but no thread; the
// timer releases it when it comes due, whatever the dispatching thread is
// doing then. Both queues are bounded. What does not fit in the call queue
// is dropped, as an overloaded UDP receiver drops datagrams; the bundle
// store keeps the bundles due soonest, and drops those due last.
//
// Memory: the queues and the copies they hold live in stores allocated once,
// when the dispatcher is made, at the sizes its limits give; nothing is
// allocated per packet. A call's copy is its message alone, even when the
// message came in a bundle.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "osc/packet.hpp"

namespace tavo {

using Handler = std::function<void(const osc::Message&)>;

enum class Lane {
  InOrder,  // queued, run one after another on the dispatching thread
  AtOnce,   // run as soon as the message is matched; must return quickly
  // Ends the dispatching (the halt). Once matched, nothing more is queued,
  // and the queued calls of every other packet are dropped. It runs at once,
  // unless calls of its own packet (the datagram it came in, bundles nested
  // in it included, however late they came due) are still queued or
  // running: then it runs on the dispatching thread when the last of them
  // returns, after the call of another packet that was running, if any.
  // Its handler, like an AtOnce one, must not dispatch.
  Stop,
};

struct Command {
  std::string address;
  Handler handler;
  Lane lane = Lane::InOrder;
};

struct Limits {
  std::size_t queuedCalls = 64;         // handler calls waiting (~3.5 s of frames)
  std::size_t queuedBytes = 256 << 10;  // message bytes those calls hold, the running one's included
  std::size_t pendingBundles = 256;    // bundles waiting for their time tag
  std::size_t pendingBytes = 512 << 10;  // datagram bytes those bundles hold
  bool honourTimeTags = true;          // false: every bundle is due at once
};

// The wall clock that time tags are read on, and the timer's wait on it.
struct WallClock {
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits on `wake` (releasing `lock` meanwhile) until `until` has come or
  // the wait is woken; time_point::max() waits until woken. May return early.
  std::function<void(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                     std::chrono::system_clock::time_point until)>
      waitUntil;
};

// CLOCK_REALTIME: the timer follows changes to the clock.
WallClock systemWallClock();

struct Counters {
  std::uint64_t callsDropped = 0;  // past the call queue's bounds, or dropped by a stop
  std::uint64_t bundlesDropped = 0;
};

struct DispatchState;

struct Dispatcher {
  std::vector<Command> registry;  // written only before start(); read-only after
  Limits limits;
  WallClock clock;
  // Told, at most once a second, of the bundles dropped since it was last
  // told, as one message ("dropped 3 bundles ..."). Returns false when the
  // message could not be written now: it is told again, with any later
  // drops, a second later. Empty: drops are only counted.
  std::function<bool(std::string_view message)> report;
  std::shared_ptr<DispatchState> state;
};

Dispatcher newDispatcher(Limits limits = {}, WallClock clock = systemWallClock());

// Registers `address`; fails when it is registered already.
Failure addCommand(Dispatcher& d, std::string address, Handler handler, Lane lane = Lane::InOrder);

// Starts the dispatching thread. The timer starts with the first bundle that
// waits for its time tag (or is dropped), and runs from then on: an idle
// service has no thread for it.
void start(Dispatcher& d);

// Hands one decoded packet over; copies what it queues, so the datagram may
// be reused as soon as this returns. Never waits for a queued handler.
void dispatch(Dispatcher& d, const osc::Packet& packet);

// Runs every queued call and every bundle due now on the calling thread, and
// tells drops that are due to be told, for a dispatcher that was not started
// (tests and fuzzing).
void drain(Dispatcher& d);

// Has the timer look at the clock again: for clocks that move other than
// with time (tests).
void clockMoved(Dispatcher& d);

Counters counters(const Dispatcher& d);

}  // namespace tavo
