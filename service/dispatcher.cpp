#include "service/dispatcher.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "osc/match.hpp"
#include "osc/timetag.hpp"

namespace tavo {
namespace {

using Clock = std::chrono::system_clock;

// The most one message or one bundle can hold: a whole datagram.
constexpr std::size_t kLargestPacket = 65'535;
// The most bundles one datagram can hold (each at least "#bundle", its time
// tag and its size): what releasing one bundle may have to remember.
constexpr std::size_t kMostBundles = kLargestPacket / 20 + 1;

// The bytes `count` packets can hold at most, or `limit` when that is less.
std::size_t bytesFor(std::size_t limit, std::size_t count) {
  return count > limit / kLargestPacket ? limit : count * kLargestPacket;
}

// What each store keeps resident however little it holds, so that ordinary
// traffic never gives pages back.
constexpr std::size_t kKept = 16 << 10;

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

struct FreeAligned {
  void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{pageSize()}); }
};
using Store = std::unique_ptr<std::byte, FreeAligned>;

std::size_t wholePages(std::size_t n) { return (n + pageSize() - 1) / pageSize() * pageSize(); }

// Whole pages, not zero-filled: they become resident only as they are first
// written, and giveBack() returns them.
Store newStore(std::size_t size) {
  return Store(static_cast<std::byte*>(::operator new(wholePages(std::max<std::size_t>(size, 1)), std::align_val_t{pageSize()})));
}

// Hands back to the kernel the pages of a store from the first page boundary
// at or after `from` to the end of the page that holds byte `to - 1`: they
// are no longer resident, and read as zero when next used.
void giveBack(const Store& store, std::size_t from, std::size_t to) {
  from = wholePages(from);
  to = wholePages(to);
  if (from < to) ::madvise(store.get() + from, to - from, MADV_DONTNEED);
}

// One queued handler call. Its message views a copy of its own in the call
// bytes; running it gives back the bytes up to `release`.
struct Call {
  const Command* command = nullptr;
  osc::Message message;
  std::size_t release = 0;
};

// A bundle waiting for its time tag. Its bytes lie in the pending store, at
// `offset`; the store keeps them packed in arrival order.
struct Pending {
  Clock::time_point due;
  std::uint64_t order = 0;
  osc::TimeTag time;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct Later {
  bool operator()(const Pending& a, const Pending& b) const {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
  }
};

template <class View>
View rebase(View v, const std::byte* from, std::byte* to) {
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

// Everything the dispatcher holds is allocated here, once, at the sizes its
// limits give, and reused for the life of the process: queueing a call or a
// bundle allocates nothing, whichever thread does it. Pages of the stores
// become resident only as they are first filled, and once a burst is over
// they are given back, so what is resident follows what is held, not how
// long the service has run.
struct DispatchState {
  explicit DispatchState(const Limits& limits)
      : callSlots(limits.queuedCalls),
        calls(std::make_unique<Call[]>(callSlots)),
        // Without a bound of their own, room for every waiting call's
        // message, the running one's and a ring end passed over.
        callBytesSize(bytesFor(limits.queuedBytes, limits.queuedCalls + 2)),
        callBytes(newStore(callBytesSize)),
        storeSize(bytesFor(limits.pendingBytes, limits.pendingBundles)),
        store(newStore(storeSize)) {
    pending.reserve(limits.pendingBundles);
    due.reserve(kMostBundles);
  }

  std::mutex mutex;
  std::condition_variable wake;

  // The queued calls: a ring of slots, oldest at `first`. Their messages lie
  // in a ring of bytes, taken at `head` and given back at `tail` in the same
  // order (both count bytes ever taken, so `head - tail` is what is held).
  std::size_t callSlots;
  std::unique_ptr<Call[]> calls;
  std::size_t first = 0, count = 0;
  std::size_t callBytesSize;
  Store callBytes;
  std::size_t head = 0, tail = 0;
  std::size_t callReach = 0;  // how far the call bytes were written since last given back

  // The bundles waiting: a min-heap on (due, order) over their records, and
  // their bytes packed in a store of `storeSize` bytes, `stored` of them used.
  std::vector<Pending> pending;
  std::size_t storeSize;
  Store store;
  std::size_t stored = 0;
  std::size_t storeReach = 0;  // the most stored since last given back
  std::uint64_t order = 0;

  Counters counters;

  // One thread at a time turns due bundles into calls; it alone moves bytes
  // in the store, and it owns the list of the bundles it is releasing.
  std::mutex releasing;
  std::vector<osc::Bundle> due;
};

namespace {

bool isDue(const Dispatcher& d, osc::TimeTag t, Clock::time_point now) {
  return !d.limits.honourTimeTags || osc::isImmediate(t) || osc::toSystemTime(t) <= now;
}

// Room for `n` bytes in a row in the call bytes, or nullptr. A message never
// wraps: when the ring's end cannot take it whole, the end is passed over and
// counted as held until the calls before it have run.
std::byte* takeCallBytes(DispatchState& s, std::size_t n) {
  if (s.head == s.tail) s.head = s.tail = 0;  // nothing held: start again at the front
  if (s.callBytesSize == 0) return nullptr;
  std::size_t at = s.head;
  const std::size_t offset = at % s.callBytesSize;
  if (offset + n > s.callBytesSize) at += s.callBytesSize - offset;
  if (at + n - s.tail > s.callBytesSize) return nullptr;
  s.head = at + n;
  s.callReach = std::max(s.callReach, at % s.callBytesSize + n);
  return s.callBytes.get() + at % s.callBytesSize;
}

// Gives back the bytes of the oldest message held, which end at `release`,
// and once nothing is held, the pages a burst filled.
void giveBackCallBytes(DispatchState& s, std::size_t release) {
  s.tail = release;
  if (s.tail == s.head && s.callReach > kKept) {
    giveBack(s.callBytes, kKept, s.callReach);
    s.callReach = kKept;
  }
}

void queueCall(Dispatcher& d, const Command& c, const osc::Message& m) {
  DispatchState& s = *d.state;
  const auto [begin, end] = extent(m);
  const auto size = static_cast<std::size_t>(end - begin);
  {
    std::lock_guard lock(s.mutex);
    std::byte* copy = s.count < s.callSlots ? takeCallBytes(s, size) : nullptr;
    if (copy == nullptr) {
      ++s.counters.callsDropped;
      return;
    }
    std::memcpy(copy, begin, size);
    Call& call = s.calls[(s.first + s.count++) % s.callSlots];
    call.command = &c;
    call.message = osc::Message{rebase(m.address, begin, copy), rebase(m.tags, begin, copy), rebase(m.data, begin, copy)};
    call.release = s.head;
  }
  s.wake.notify_one();
}

// Matches one message against the registry. Every queued call gets its own
// copy of the message, so what a call holds is what it is charged for, and
// the bytes it came from may be reused at once.
void deliver(Dispatcher& d, const osc::Message& m) {
  for (const Command& c : d.registry) {
    if (!osc::matches(m.address, c.address)) continue;
    if (c.lane == Lane::AtOnce)
      c.handler(m);
    else
      queueCall(d, c, m);
  }
}

void waitFor(Dispatcher& d, const osc::Bundle& b) {
  DispatchState& s = *d.state;
  const std::size_t size = b.elements.size();
  Pending p{osc::toSystemTime(b.time), 0, b.time, 0, size};
  bool earliest = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.pending.size() >= d.limits.pendingBundles || size > s.storeSize - s.stored) {
      ++s.counters.bundlesDropped;
      return;
    }
    p.order = s.order++;
    p.offset = s.stored;
    if (size > 0) std::memcpy(s.store.get() + s.stored, b.elements.data(), size);
    s.stored += size;
    s.storeReach = std::max(s.storeReach, s.stored);
    s.pending.push_back(p);
    std::push_heap(s.pending.begin(), s.pending.end(), Later{});
    earliest = s.pending.front().order == p.order;
  }
  if (earliest) s.wake.notify_one();
}

// A due bundle: its messages in order, then its nested bundles in order, each
// again waiting for its own time tag. Iterative, however deep the nesting.
// The caller holds `releasing`.
void release(Dispatcher& d, const osc::Bundle& root) {
  std::vector<osc::Bundle>& due = d.state->due;
  due.clear();
  due.push_back(root);
  for (std::size_t next = 0; next < due.size(); ++next) {
    const osc::Bundle b = due[next];
    for (const osc::Packet& e : osc::elements(b))
      if (e.kind == osc::Packet::Kind::Message) deliver(d, e.message);
    const auto now = Clock::now();
    for (const osc::Packet& e : osc::elements(b)) {
      if (e.kind != osc::Packet::Kind::Bundle) continue;
      if (isDue(d, e.bundle.time, now))
        due.push_back(e.bundle);
      else
        waitFor(d, e.bundle);
    }
  }
  due.clear();
}

// Turns every bundle whose time has come into calls, earliest first. Each is
// released from the store in place (only this thread moves bytes there, and
// others only append), then its bytes are given back and the store packed.
void releaseDue(Dispatcher& d) {
  DispatchState& s = *d.state;
  std::lock_guard releasing(s.releasing);
  for (;;) {
    std::unique_lock lock(s.mutex);
    if (s.pending.empty() || !isDue(d, s.pending.front().time, Clock::now())) return;
    std::pop_heap(s.pending.begin(), s.pending.end(), Later{});
    const Pending p = s.pending.back();
    s.pending.pop_back();
    lock.unlock();
    release(d, osc::Bundle{p.time, osc::Bytes(s.store.get() + p.offset, p.size)});
    lock.lock();
    std::byte* at = s.store.get() + p.offset;
    std::memmove(at, at + p.size, s.stored - p.offset - p.size);
    s.stored -= p.size;
    for (Pending& q : s.pending)
      if (q.offset > p.offset) q.offset -= p.size;
    const std::size_t kept = wholePages(std::max(s.stored, kKept));
    if (s.storeReach > kept) {
      giveBack(s.store, kept, s.storeReach);
      s.storeReach = kept;
    }
  }
}

// Runs the oldest call. Its slot is free while it runs, but its bytes stay
// held until it returns: no new copy is written over a message a handler is
// reading. Calls run one at a time, so they give their bytes back in order.
bool runOneCall(Dispatcher& d) {
  DispatchState& s = *d.state;
  std::unique_lock lock(s.mutex);
  if (s.count == 0) return false;
  const Call c = s.calls[s.first];
  s.first = (s.first + 1) % s.callSlots;
  --s.count;
  lock.unlock();
  c.command->handler(c.message);
  lock.lock();
  giveBackCallBytes(s, c.release);
  return true;
}

[[noreturn]] void dispatchLoop(Dispatcher& d) {
  DispatchState& s = *d.state;
  for (;;) {
    releaseDue(d);
    if (runOneCall(d)) continue;
    std::unique_lock lock(s.mutex);
    if (s.count > 0) continue;
    if (s.pending.empty())
      s.wake.wait(lock);
    else
      s.wake.wait_until(lock, s.pending.front().due);  // CLOCK_REALTIME: follows clock changes
  }
}

}  // namespace

Dispatcher newDispatcher(Limits limits) { return Dispatcher{{}, limits, std::make_shared<DispatchState>(limits)}; }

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
    deliver(d, packet.message);
  } else if (isDue(d, packet.bundle.time, Clock::now())) {
    std::lock_guard releasing(d.state->releasing);
    release(d, packet.bundle);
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
