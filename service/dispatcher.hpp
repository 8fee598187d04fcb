#pragma once
// The dispatcher: a registry from OSC address to command handler, and the
// one thread that runs queued handlers and releases bundles when their time
// tags come.
//
// Design: reception never waits for a handler. The endpoint matches each
// message against the registry at once; handlers that must not wait behind
// frames (the halt command) run there and then, and every other handler call
// is queued, with a copy of its message, in arrival order. A bundle whose
// time tag lies ahead waits in one timer queue, holding a copy of its
// elements but no thread. Both queues are bounded; what does not fit is
// dropped, as an overloaded UDP receiver drops datagrams.
//
// Memory: the queues and the copies they hold live in stores allocated once,
// when the dispatcher is made, at the sizes its limits give; nothing is
// allocated per packet. A call's copy is its message alone, even when the
// message came in a bundle.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "osc/packet.hpp"

namespace tavo {

using Handler = std::function<void(const osc::Message&)>;

enum class Lane {
  InOrder,  // queued, run one after another on the dispatching thread
  AtOnce,   // run as soon as the message is matched; must return quickly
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

struct Counters {
  std::uint64_t callsDropped = 0;
  std::uint64_t bundlesDropped = 0;
};

struct DispatchState;

struct Dispatcher {
  std::vector<Command> registry;  // written only before start(); read-only after
  Limits limits;
  std::shared_ptr<DispatchState> state;
};

Dispatcher newDispatcher(Limits limits = {});

// Registers `address`; fails when it is registered already.
Failure addCommand(Dispatcher& d, std::string address, Handler handler, Lane lane = Lane::InOrder);

// Starts the dispatching thread.
void start(Dispatcher& d);

// Hands one decoded packet over; copies what it queues, so the datagram may
// be reused as soon as this returns. Never waits for a queued handler.
void dispatch(Dispatcher& d, const osc::Packet& packet);

// Runs every queued call and every bundle due now on the calling thread, for
// a dispatcher that was not started (tests and fuzzing).
void drain(Dispatcher& d);

Counters counters(const Dispatcher& d);

}  // namespace tavo
