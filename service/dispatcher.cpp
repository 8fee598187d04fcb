#include "service/dispatcher.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "osc/match.hpp"
#include "osc/timetag.hpp"

namespace tavo {
namespace {

using Clock = std::chrono::system_clock;
using Buffer = std::shared_ptr<const std::vector<std::byte>>;

// One queued handler call, holding the bytes its message views.
struct Call {
  const Command* command;
  Buffer bytes;
  osc::Message message;
  std::size_t size;
};

// A bundle waiting for its time tag, holding a copy of its own bytes.
struct Pending {
  Clock::time_point due;
  std::uint64_t order;
  Buffer bytes;
  osc::Bundle bundle;
  friend bool operator>(const Pending& a, const Pending& b) {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
  }
};

template <class View>
View rebase(View v, const std::byte* from, const std::byte* to) {
  if (v.empty()) return View{};
  auto* p = reinterpret_cast<const std::byte*>(v.data());
  using Elem = typename View::value_type;
  return View(reinterpret_cast<const Elem*>(to + (p - from)), v.size());
}

// The bytes a message views, from its address to the end of its arguments.
std::pair<const std::byte*, const std::byte*> extent(const osc::Message& m) {
  auto* begin = reinterpret_cast<const std::byte*>(m.address.data());
  const std::byte* end = begin + m.address.size();
  auto reach = [&end](const std::byte* p, std::size_t n) {
    if (p != nullptr && n > 0) end = std::max(end, p + n);
  };
  reach(reinterpret_cast<const std::byte*>(m.tags.data()), m.tags.size());
  reach(m.data.data(), m.data.size());
  return {begin, end};
}

}  // namespace

struct DispatchState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Call> calls;
  std::size_t callBytes = 0;
  std::vector<Pending> pending;  // a min-heap on (due, order)
  std::size_t pendingBytes = 0;
  std::uint64_t order = 0;
  Counters counters;
  std::mutex releasing;  // one thread at a time turns due bundles into calls
};

namespace {

bool isDue(const Dispatcher& d, osc::TimeTag t, Clock::time_point now) {
  return !d.limits.honourTimeTags || osc::isImmediate(t) || osc::toSystemTime(t) <= now;
}

void queueCall(Dispatcher& d, const Command& c, const Buffer& bytes, const osc::Message& m) {
  DispatchState& s = *d.state;
  const auto [begin, end] = extent(m);
  const auto size = static_cast<std::size_t>(end - begin);
  {
    std::lock_guard lock(s.mutex);
    if (s.calls.size() >= d.limits.queuedCalls || s.callBytes + size > d.limits.queuedBytes) {
      ++s.counters.callsDropped;
      return;
    }
    s.calls.push_back(Call{&c, bytes, m, size});
    s.callBytes += size;
  }
  s.wake.notify_one();
}

// Matches one message against the registry. `bytes` owns what the message
// views, or is empty while it views the receive buffer: then the message is
// copied once, on its first queued call, and its calls share the copy.
void deliver(Dispatcher& d, const osc::Message& m, Buffer bytes) {
  osc::Message owned = m;
  for (const Command& c : d.registry) {
    if (!osc::matches(m.address, c.address)) continue;
    if (c.lane == Lane::AtOnce) {
      c.handler(m);
      continue;
    }
    if (!bytes) {
      const auto [begin, end] = extent(m);
      auto copy = std::make_shared<std::vector<std::byte>>(begin, end);
      owned.address = rebase(m.address, begin, copy->data());
      owned.tags = rebase(m.tags, begin, copy->data());
      owned.data = rebase(m.data, begin, copy->data());
      bytes = std::move(copy);
    }
    queueCall(d, c, bytes, owned);
  }
}

void waitFor(Dispatcher& d, const osc::Bundle& b) {
  DispatchState& s = *d.state;
  auto copy = std::make_shared<std::vector<std::byte>>(b.elements.begin(), b.elements.end());
  const std::size_t size = copy->size();
  Pending p{osc::toSystemTime(b.time), 0, nullptr, osc::Bundle{b.time, osc::Bytes(copy->data(), size)}};
  p.bytes = std::move(copy);
  bool earliest = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.pending.size() >= d.limits.pendingBundles || s.pendingBytes + size > d.limits.pendingBytes) {
      ++s.counters.bundlesDropped;
      return;
    }
    p.order = s.order++;
    s.pendingBytes += size;
    s.pending.push_back(std::move(p));
    std::push_heap(s.pending.begin(), s.pending.end(), std::greater<>{});
    earliest = s.pending.front().order == s.order - 1;
  }
  if (earliest) s.wake.notify_one();
}

// A due bundle: its messages in order, then its nested bundles in order, each
// again waiting for its own time tag. Iterative, however deep the nesting.
void release(Dispatcher& d, const osc::Bundle& root, const Buffer& bytes) {
  std::deque<osc::Bundle> due{root};
  while (!due.empty()) {
    const osc::Bundle b = due.front();
    due.pop_front();
    for (const osc::Packet& e : osc::elements(b))
      if (e.kind == osc::Packet::Kind::Message) deliver(d, e.message, bytes);
    const auto now = Clock::now();
    for (const osc::Packet& e : osc::elements(b)) {
      if (e.kind != osc::Packet::Kind::Bundle) continue;
      if (isDue(d, e.bundle.time, now))
        due.push_back(e.bundle);
      else
        waitFor(d, e.bundle);
    }
  }
}

// Turns every bundle whose time has come into calls, earliest first.
void releaseDue(Dispatcher& d) {
  DispatchState& s = *d.state;
  std::lock_guard releasing(s.releasing);
  for (;;) {
    std::unique_lock lock(s.mutex);
    if (s.pending.empty() || !isDue(d, s.pending.front().bundle.time, Clock::now())) return;
    std::pop_heap(s.pending.begin(), s.pending.end(), std::greater<>{});
    Pending p = std::move(s.pending.back());
    s.pending.pop_back();
    s.pendingBytes -= p.bundle.elements.size();
    lock.unlock();
    release(d, p.bundle, p.bytes);
  }
}

bool runOneCall(Dispatcher& d) {
  DispatchState& s = *d.state;
  std::unique_lock lock(s.mutex);
  if (s.calls.empty()) return false;
  Call c = std::move(s.calls.front());
  s.calls.pop_front();
  s.callBytes -= c.size;
  lock.unlock();
  c.command->handler(c.message);
  return true;
}

[[noreturn]] void dispatchLoop(Dispatcher& d) {
  DispatchState& s = *d.state;
  for (;;) {
    releaseDue(d);
    if (runOneCall(d)) continue;
    std::unique_lock lock(s.mutex);
    if (!s.calls.empty()) continue;
    if (s.pending.empty())
      s.wake.wait(lock);
    else
      s.wake.wait_until(lock, s.pending.front().due);  // CLOCK_REALTIME: follows clock changes
  }
}

}  // namespace

Dispatcher newDispatcher(Limits limits) { return Dispatcher{{}, limits, std::make_shared<DispatchState>()}; }

Failure addCommand(Dispatcher& d, std::string address, Handler handler, Lane lane) {
  for (const Command& c : d.registry)
    if (c.address == address) return Error{"address registered twice: " + address};
  d.registry.push_back(Command{std::move(address), std::move(handler), lane});
  return std::nullopt;
}

void start(Dispatcher& d) {
  std::thread([&d] { dispatchLoop(d); }).detach();
}

void dispatch(Dispatcher& d, const osc::Packet& packet) {
  // Bundles that came due since the last packet go first, so calls keep the
  // order in which their messages came due.
  releaseDue(d);
  if (packet.kind == osc::Packet::Kind::Message) {
    deliver(d, packet.message, nullptr);
  } else if (isDue(d, packet.bundle.time, Clock::now())) {
    release(d, packet.bundle, nullptr);
  } else {
    waitFor(d, packet.bundle);
  }
}

void drain(Dispatcher& d) {
  do releaseDue(d);
  while (runOneCall(d));
}

Counters counters(const Dispatcher& d) {
  std::lock_guard lock(d.state->mutex);
  return d.state->counters;
}

}  // namespace tavo
