#include "service/dispatcher.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/ending.hpp"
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
// bytes; running it gives back the bytes up to `release`. A call dropped by a
// stop keeps its place, with no command, until its bytes are given back.
struct Call {
  const Command* command = nullptr;
  osc::Message message;
  std::size_t release = 0;
  std::uint64_t packet = 0;  // the datagram it came from
};

// A bundle waiting for its time tag. Its bytes lie in the pending store, at
// `offset`, in arrival order with the others (packed, but for the holes
// bundles pushed out leave).
struct Pending {
  Clock::time_point due;
  std::uint64_t order = 0;
  osc::TimeTag time;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint64_t packet = 0;  // the datagram it came in
};

// Due sooner, or as soon and arrived first.
bool sooner(const Pending& a, const Pending& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; }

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
        stopBytes(newStore(kLargestPacket)),
        storeSize(bytesFor(limits.pendingBytes, limits.pendingBundles)),
        store(newStore(storeSize)),
        releasedBytes(newStore(kLargestPacket)) {
    pending.reserve(limits.pendingBundles);
    byOffset.reserve(limits.pendingBundles);
    due.reserve(kMostBundles);
  }

  // The calls, and the stop. Taken after `storeMutex` when both are held.
  std::mutex mutex;
  std::condition_variable wake;  // for the dispatching thread: a call is queued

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
  bool running = false;       // a call's handler is running
  std::uint64_t runningPacket = 0;
  std::uint64_t callsDropped = 0;

  // Once a stop is matched, nothing more is queued. A stop that waits for
  // its own packet's calls keeps its command and a copy of its message here.
  bool stopping = false;
  const Command* stopCommand = nullptr;
  std::uint64_t stopPacket = 0;
  std::size_t stopWaits = 0;  // its packet's calls not yet returned
  osc::Message stopMessage;
  Store stopBytes;

  // The bundles waiting, and everything that releases them: one thread at a
  // time does.
  std::mutex storeMutex;
  std::condition_variable timer;  // for the timer: the soonest bundle changed, or a drop is to be told

  // The bundles waiting: their records sorted soonest due first, their bytes
  // in a store of `storeSize` bytes, the first `stored` of them used. They
  // are packed, but for the `holes` bundles pushed out left: those are
  // packed away when the room at the end is too small for a newcomer, so
  // however many a datagram pushes out, the bytes move a few times at most.
  std::vector<Pending> pending;
  std::size_t storeSize;
  Store store;
  std::size_t stored = 0;
  std::size_t holes = 0;
  std::size_t storeReach = 0;  // the most stored since last given back
  std::vector<std::size_t> byOffset;  // for packing: the records in the order of their bytes
  std::uint64_t order = 0;
  std::uint64_t packets = 0;  // packets dispatched so far: each one's number

  // A bundle being released from the store is copied out first, so that the
  // bundles it holds may wait (and push others out) while it is read.
  Store releasedBytes;
  std::size_t releasedReach = 0;
  std::vector<osc::Bundle> due;  // the bundles of the one being released

  // The timer starts with the first bundle that waits (or is dropped) after
  // start(): an idle service has no thread for it.
  bool timerWanted = false;
  bool timerRunning = false;
  bool timerStale = false;  // the soonest bundle changed, or a drop is to be told: wake it once the packet is in

  std::uint64_t bundlesDropped = 0;
  std::uint64_t untold = 0;  // dropped since the last report
  bool toldAny = false;
  Clock::time_point lastTold;
};

namespace {

Clock::time_point dueTime(const Dispatcher& d, osc::TimeTag t) { return osc::toSystemTime(t, d.clock.now()); }

bool isDue(const Dispatcher& d, osc::TimeTag t) {
  return !d.limits.honourTimeTags || osc::isImmediate(t) || dueTime(d, t) <= d.clock.now();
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

osc::Message copyMessage(const osc::Message& m, std::byte* to) {
  const auto [begin, end] = extent(m);
  std::memcpy(to, begin, static_cast<std::size_t>(end - begin));
  return osc::Message{rebase(m.address, begin, to), rebase(m.tags, begin, to), rebase(m.data, begin, to)};
}

void queueCall(Dispatcher& d, const Command& c, const osc::Message& m, std::uint64_t packet) {
  DispatchState& s = *d.state;
  const auto [begin, end] = extent(m);
  const auto size = static_cast<std::size_t>(end - begin);
  {
    std::lock_guard lock(s.mutex);
    std::byte* copy = !s.stopping && s.count < s.callSlots ? takeCallBytes(s, size) : nullptr;
    if (copy == nullptr) {
      ++s.callsDropped;
      return;
    }
    Call& call = s.calls[(s.first + s.count++) % s.callSlots];
    call.command = &c;
    call.message = copyMessage(m, copy);
    call.release = s.head;
    call.packet = packet;
  }
  s.wake.notify_one();
}

// A stop matched in `packet`: drops every queued call of other packets, and
// runs the stop now, or once its own packet's calls have returned.
void stopAfterOwnCalls(Dispatcher& d, const Command& c, const osc::Message& m, std::uint64_t packet) {
  DispatchState& s = *d.state;
  {
    std::lock_guard lock(s.mutex);
    std::size_t own = s.running && s.runningPacket == packet ? 1 : 0;
    for (std::size_t i = 0; i < s.count; ++i) {
      Call& q = s.calls[(s.first + i) % s.callSlots];
      if (q.command == nullptr) continue;
      if (q.packet == packet) {
        ++own;
      } else {
        q.command = nullptr;
        ++s.callsDropped;
      }
    }
    s.stopping = true;
    if (own > 0) {
      // A stop already waiting (for calls that began before this one was
      // matched) ends the dispatching in its turn.
      if (s.stopCommand == nullptr) {
        s.stopCommand = &c;
        s.stopPacket = packet;
        s.stopWaits = own;
        s.stopMessage = copyMessage(m, s.stopBytes.get());
      }
      return;
    }
  }
  c.handler(m);
}

// Matches one message against the registry. Every queued call gets its own
// copy of the message, so what a call holds is what it is charged for, and
// the bytes it came from may be reused at once.
void deliver(Dispatcher& d, const osc::Message& m, std::uint64_t packet) {
  for (const Command& c : d.registry) {
    if (!osc::matches(m.address, c.address)) continue;
    switch (c.lane) {
      case Lane::AtOnce:
        c.handler(m);
        break;
      case Lane::InOrder:
        queueCall(d, c, m, packet);
        break;
      case Lane::Stop:
        stopAfterOwnCalls(d, c, m, packet);
        break;
    }
  }
}

// Gives back the pages of the store no longer used (all of it, holes
// included, once no bundle waits). Holds storeMutex.
void settle(DispatchState& s) {
  if (s.pending.empty()) s.stored = s.holes = 0;
  const std::size_t kept = wholePages(std::max(s.stored, kKept));
  if (s.storeReach > kept) {
    giveBack(s.store, kept, s.storeReach);
    s.storeReach = kept;
  }
}

// Takes the bytes of one waiting bundle out of the store, moving the bytes
// after them down. Holds storeMutex.
void removeBytes(DispatchState& s, std::size_t offset, std::size_t size) {
  std::byte* at = s.store.get() + offset;
  std::memmove(at, at + size, s.stored - offset - size);
  s.stored -= size;
  for (Pending& q : s.pending)
    if (q.offset > offset) q.offset -= size;
  settle(s);
}

// Packs away the holes: one pass over the bytes. Holds storeMutex.
void pack(DispatchState& s) {
  s.byOffset.clear();
  for (std::size_t i = 0; i < s.pending.size(); ++i) s.byOffset.push_back(i);
  std::sort(s.byOffset.begin(), s.byOffset.end(),
            [&s](std::size_t a, std::size_t b) { return s.pending[a].offset < s.pending[b].offset; });
  std::size_t to = 0;
  for (const std::size_t i : s.byOffset) {
    Pending& q = s.pending[i];
    if (q.offset != to && q.size > 0) std::memmove(s.store.get() + to, s.store.get() + q.offset, q.size);
    q.offset = to;
    to += q.size;
  }
  s.stored = to;
  s.holes = 0;
  settle(s);
}

[[noreturn]] void timerLoop(Dispatcher& d);

// Starts the timer once it is wanted and has work. Holds storeMutex.
void needTimer(Dispatcher& d) {
  DispatchState& s = *d.state;
  if (!s.timerWanted || s.timerRunning) return;
  try {
    std::thread([&d] { timerLoop(d); }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("start the timer: ") + e.what());
  }
  s.timerRunning = true;
}

void dropBundle(Dispatcher& d) {
  DispatchState& s = *d.state;
  ++s.bundlesDropped;
  if (s.untold++ == 0) s.timerStale = true;
  needTimer(d);
}

// Keeps `b` until its time tag comes. When the store is full (by count or by
// bytes), the bundles due last make room for it, if each is due later than
// it; otherwise it is the one dropped. Holds storeMutex.
void waitFor(Dispatcher& d, const osc::Bundle& b, std::uint64_t packet) {
  DispatchState& s = *d.state;
  const std::size_t size = b.elements.size();
  Pending p{dueTime(d, b.time), 0, b.time, 0, size, packet};
  // How many of the last-due bundles must go to make room.
  std::size_t out = 0, freed = 0;
  while (s.pending.size() - out >= d.limits.pendingBundles || size > s.storeSize - s.stored + s.holes + freed) {
    if (out == s.pending.size() || !(p.due < s.pending[s.pending.size() - 1 - out].due)) {
      dropBundle(d);
      return;
    }
    freed += s.pending[s.pending.size() - 1 - out].size;
    ++out;
  }
  for (; out > 0; --out) {
    const Pending last = s.pending.back();
    s.pending.pop_back();
    if (last.offset + last.size == s.stored)
      s.stored = last.offset;  // at the end: no hole
    else
      s.holes += last.size;
    dropBundle(d);
  }
  settle(s);
  if (size > s.storeSize - s.stored) pack(s);
  p.order = s.order++;
  p.offset = s.stored;
  if (size > 0) std::memcpy(s.store.get() + s.stored, b.elements.data(), size);
  s.stored += size;
  s.storeReach = std::max(s.storeReach, s.stored);
  const auto at = s.pending.insert(std::upper_bound(s.pending.begin(), s.pending.end(), p, sooner), p);
  if (at == s.pending.begin()) s.timerStale = true;
  needTimer(d);
}

// A due bundle: its messages in order, then its nested bundles in order, each
// again waiting for its own time tag. Iterative, however deep the nesting.
// Holds storeMutex.
void release(Dispatcher& d, const osc::Bundle& root, std::uint64_t packet) {
  std::vector<osc::Bundle>& due = d.state->due;
  due.clear();
  due.push_back(root);
  for (std::size_t next = 0; next < due.size(); ++next) {
    const osc::Bundle b = due[next];
    for (const osc::Packet& e : osc::elements(b))
      if (e.kind == osc::Packet::Kind::Message) deliver(d, e.message, packet);
    for (const osc::Packet& e : osc::elements(b)) {
      if (e.kind != osc::Packet::Kind::Bundle) continue;
      if (isDue(d, e.bundle.time))
        due.push_back(e.bundle);
      else
        waitFor(d, e.bundle, packet);
    }
  }
  due.clear();
}

// Turns every bundle whose time has come into calls, soonest first. Each is
// copied out of the store, which is packed at once, and released from the
// copy. Holds storeMutex.
void releaseDue(Dispatcher& d) {
  DispatchState& s = *d.state;
  while (!s.pending.empty() && s.pending.front().due <= d.clock.now()) {
    const Pending p = s.pending.front();
    s.pending.erase(s.pending.begin());
    if (p.size > 0) std::memcpy(s.releasedBytes.get(), s.store.get() + p.offset, p.size);
    s.releasedReach = std::max(s.releasedReach, p.size);
    removeBytes(s, p.offset, p.size);
    release(d, osc::Bundle{p.time, osc::Bytes(s.releasedBytes.get(), p.size)}, p.packet);
  }
  if (s.pending.empty() && s.releasedReach > kKept) {
    giveBack(s.releasedBytes, kKept, s.releasedReach);
    s.releasedReach = kKept;
  }
}

// The report on the bundles dropped since the last one, when one is due:
// at most one a second. Holds storeMutex.
std::string takeReport(Dispatcher& d, Clock::time_point now) {
  DispatchState& s = *d.state;
  if (s.untold == 0 || !d.report) return {};
  if (s.toldAny && now >= s.lastTold && now < s.lastTold + std::chrono::seconds(1)) return {};
  const std::string n = std::to_string(s.untold);
  std::string text = s.untold == 1 ? "dropped a bundle" : "dropped " + n + " bundles";
  text += " due later than the " + std::to_string(d.limits.pendingBundles) + " waiting (" +
          std::to_string(d.limits.pendingBytes >> 10) + " KiB at most) for their time tags";
  s.toldAny = true;
  s.lastTold = now;
  return text;
}

// Tells the report due, if any, without holding storeMutex for the write.
void tellDrops(Dispatcher& d, std::unique_lock<std::mutex>& lock) {
  DispatchState& s = *d.state;
  const std::uint64_t untold = s.untold;
  const std::string text = takeReport(d, d.clock.now());
  if (text.empty()) return;
  s.untold = 0;
  lock.unlock();
  const bool told = d.report(text);
  lock.lock();
  if (!told) s.untold += untold;
}

// Runs the oldest call. Its slot is free while it runs, but its bytes stay
// held until it returns: no new copy is written over a message a handler is
// reading. Calls run one at a time, so they give their bytes back in order.
// The last call a waiting stop waits for runs it.
bool runOneCall(Dispatcher& d) {
  DispatchState& s = *d.state;
  std::unique_lock lock(s.mutex);
  if (s.count == 0) return false;
  const Call c = s.calls[s.first];
  s.first = (s.first + 1) % s.callSlots;
  --s.count;
  if (c.command != nullptr) {
    s.running = true;
    s.runningPacket = c.packet;
    lock.unlock();
    c.command->handler(c.message);
    lock.lock();
    s.running = false;
  }
  giveBackCallBytes(s, c.release);
  if (c.command != nullptr && s.stopCommand != nullptr && c.packet == s.stopPacket && --s.stopWaits == 0) {
    const Command* stop = std::exchange(s.stopCommand, nullptr);
    const osc::Message m = s.stopMessage;
    lock.unlock();
    stop->handler(m);
  }
  return true;
}

[[noreturn]] void dispatchLoop(Dispatcher& d) {
  DispatchState& s = *d.state;
  for (;;) {
    if (runOneCall(d)) continue;
    std::unique_lock lock(s.mutex);
    if (s.count == 0) s.wake.wait(lock);
  }
}

// Releases each bundle when it comes due, while the dispatching thread may
// be in the middle of a frame, and tells drops.
void timerLoop(Dispatcher& d) {
  DispatchState& s = *d.state;
  std::unique_lock lock(s.storeMutex);
  for (;;) {
    releaseDue(d);
    tellDrops(d, lock);
    auto until = Clock::time_point::max();
    if (!s.pending.empty()) until = s.pending.front().due;
    if (s.untold > 0 && d.report) until = std::min(until, s.lastTold + std::chrono::seconds(1));
    s.timerStale = false;  // what it waits for is decided after the changes
    if (until <= d.clock.now()) continue;
    d.clock.waitUntil(s.timer, lock, until);
  }
}

}  // namespace

WallClock systemWallClock() {
  return WallClock{[] { return Clock::now(); },
                   [](std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Clock::time_point until) {
                     if (until == Clock::time_point::max())
                       wake.wait(lock);
                     else
                       wake.wait_until(lock, until);  // CLOCK_REALTIME: follows clock changes
                   }};
}

Dispatcher newDispatcher(Limits limits, WallClock clock) {
  return Dispatcher{{}, limits, std::move(clock), {}, std::make_shared<DispatchState>(limits)};
}

Failure addCommand(Dispatcher& d, std::string address, Handler handler, Lane lane) {
  for (const Command& c : d.registry)
    if (c.address == address) return Error{"address registered twice: " + address};
  d.registry.push_back(Command{std::move(address), std::move(handler), lane});
  return std::nullopt;
}

void start(Dispatcher& d) {
  std::thread([&d] { dispatchLoop(d); }).detach();
  DispatchState& s = *d.state;
  std::lock_guard lock(s.storeMutex);
  s.timerWanted = true;
  if (!s.pending.empty() || s.untold > 0) needTimer(d);
}

void dispatch(Dispatcher& d, const osc::Packet& packet) {
  DispatchState& s = *d.state;
  std::lock_guard lock(s.storeMutex);
  // Bundles that came due since the last packet go first, so calls keep the
  // order in which their messages came due.
  releaseDue(d);
  const std::uint64_t number = ++s.packets;
  if (packet.kind == osc::Packet::Kind::Message)
    deliver(d, packet.message, number);
  else if (isDue(d, packet.bundle.time))
    release(d, packet.bundle, number);
  else
    waitFor(d, packet.bundle, number);
  if (std::exchange(s.timerStale, false)) s.timer.notify_one();
}

void drain(Dispatcher& d) {
  DispatchState& s = *d.state;
  do {
    std::unique_lock lock(s.storeMutex);
    releaseDue(d);
    tellDrops(d, lock);
  } while (runOneCall(d));
}

void clockMoved(Dispatcher& d) {
  std::lock_guard lock(d.state->storeMutex);
  d.state->timer.notify_one();
}

Counters counters(const Dispatcher& d) {
  DispatchState& s = *d.state;
  std::lock_guard store(s.storeMutex);
  std::lock_guard calls(s.mutex);
  return Counters{s.callsDropped, s.bundlesDropped};
}

}  // namespace tavo
