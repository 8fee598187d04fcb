// tavo-load: the service under load and faults, as a program anyone can run
// (tests/load/run runs it). Each scenario starts its own tavo-amp-sim in this
// program's private network namespace, loads it from another process over
// loopback, watches its resident memory and threads through /proc, then
// sends the halt and times the stop. Scenarios:
//   flood    N valid datagrams to an address nothing matches, as fast as
//            the sender can; what the service received (the kernel's UDP
//            counters of this namespace) and how fast it took them in
//   burst    N "/tavo/amp/vol/up" at once: frames whole, the excess past the
//            backlog dropped; then N codes at once: frames in arrival
//            order; then N more with the halt right behind them
//   bundles  N bundles of 4 KiB, time-tagged an hour ahead: held in a
//            bounded queue, the rest dropped
//   released N bundles due 2 ms after they are sent, each holding
//            "/tavo/amp/vol/up" and 65,000 bytes that nothing matches: the
//            calls they leave queued hold their message, not the bundle
//   late     N codes 60 ms apart, first with no load of ours, then with two
//            shell loops busy on every core: each frame read back from the
//            record as a receiver that splits 0 and 1 bits at 1.5 ms reads
//            it; every misread frame must be among those the service
//            reported late on standard error; with --late-nice N, once
//            more with the service at nice -N (Nice=-N in its unit)
//   soak     (only with --soak SECONDS) a seeded mixed workload from four
//            senders over IPv4 and IPv6 for that long, sampling resident
//            memory, threads and descriptors; judges the fitted slope of
//            resident memory after the warm-up
// Every scenario checks: the service stays up, its peak resident memory
// stays within 2x its idle figure, it never has more than its three threads
// (main, endpoint, dispatcher), the dispatcher's timer once a bundle waited
// and the one that writes late-frame reports once a frame ran late, and the
// halt ends it within the limit.
//
//   tavo-load [--flood N] [--burst N] [--bundles N] [--released N] [--late N]
//             [--late-nice N]
//             [--soak SECONDS] [--seed N] [--warmup SECONDS]
//             [--sample-seconds S] [--slope-limit PERCENT] [--samples FILE]
//             [--halt-limit-ms MS] [--service PATH]
//             [--only flood|burst|bundles|released|late|soak]
// Exit status: 0 when every check passed, 1 otherwise, 2 for a usage error.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "osc/timetag.hpp"
#include "tests/support/osc_encode.hpp"
#include "tests/support/recorded_frames.hpp"
#include "tests/support/sandbox.hpp"
#include "transmitter/frame.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavo::Fd;
using tavo::testing::enterPrivateNetwork;
using tavo::testing::readFile;
using tavo::testing::sentCodes;
using tavo::osc::Datagram;
using tavo::osc::MessageBuilder;

constexpr std::uint16_t kPort = 9137;
constexpr int kThreads = 5;            // main, endpoint, dispatcher; the timer once a bundle waited; the late-frame reporter
constexpr std::size_t kBacklog = 64;   // queued calls the dispatcher holds
constexpr double kMemoryFactor = 2.0;  // peak resident memory against idle

struct Options {
  long flood = 1'000'000;
  long burst = 2'000;
  long bundles = 10'000;
  long released = 120;
  long late = 40;
  long lateNice = 0;  // with every core busy, once more with the service at this nice value
  long soakSeconds = 0;  // 0: no soak
  long seed = 1;
  long warmupSeconds = -1;  // -1: a third of the soak, at most 5 minutes
  long sampleSeconds = 2;
  double slopeLimitPercent = 1.0;  // of idle resident memory, per hour
  std::string samplesFile;
  long haltLimitMs = 100;
  std::string service = std::string(TAVO_BIN_DIR) + "/tavo-amp-sim";
  std::string only;
};

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


// ---- what the kernel says -----------------------------------------------------

// The service's socket in /proc/net/udp6 (or udp): its receive queue in bytes
// and the datagrams it dropped for want of room. found is false once it is
// gone.
struct SocketState {
  bool found = false;
  std::uint64_t rxQueue = 0;
  std::uint64_t drops = 0;
};

SocketState serviceSocket() {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", kPort);
  for (const char* table : {"/proc/self/net/udp6", "/proc/self/net/udp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues;
      f >> sl >> local >> remote >> st >> queues;
      if (!local.ends_with(port)) continue;
      std::string field, last;
      while (f >> field) last = field;
      SocketState s;
      s.found = true;
      s.rxQueue = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
      s.drops = std::stoull(last);
      return s;
    }
  }
  return {};
}

// Datagrams UDP delivered to sockets in this namespace, over IPv4 and IPv6.
std::uint64_t udpDelivered() {
  std::uint64_t total = 0;
  {
    std::ifstream in("/proc/self/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
      if (!names.starts_with("Udp: ")) continue;
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value)
        if (name == "InDatagrams") total += std::stoull(value);
    }
  }
  std::ifstream in6("/proc/self/net/snmp6");
  std::string name;
  std::uint64_t value = 0;
  while (in6 >> name >> value)
    if (name == "Udp6InDatagrams") total += value;
  return total;
}

struct ProcStatus {
  long hwmKb = 0;  // peak resident set
  long rssKb = 0;
  long anonKb = 0;  // the resident part that no file backs: the heap, stacks
  int threads = 0;
};

ProcStatus procStatus(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) s.hwmKb = std::stol(line.substr(6));
    if (line.starts_with("VmRSS:")) s.rssKb = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) s.anonKb = std::stol(line.substr(8));
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
  }
  return s;
}

int openDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// ---- the service ---------------------------------------------------------------

struct Service {
  pid_t pid = -1;
  Fd pidfd;
  fs::path dir, out, err, vcd;
  int status = -1;

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// `nice`: the service's nice value, as Nice= in its unit would set it (0:
// this program's own).
bool startService(Service& s, const std::string& program, int nice = 0) {
  char templ[] = "/tmp/tavo-load-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return false;
  s.dir = templ;
  s.out = s.dir / "stdout";
  s.err = s.dir / "stderr";
  s.vcd = s.dir / "line.vcd";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    if (nice != 0 && ::setpriority(PRIO_PROCESS, 0, nice) != 0) ::_exit(126);
    ::close(o);
    ::close(e);
    ::execl(program.c_str(), program.c_str(), "--vcd", s.vcd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  s.pid = pid;
  s.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (int i = 0; i < 2000; ++i) {
    if (serviceSocket().found) return true;
    if (::waitpid(pid, &s.status, WNOHANG) == pid) {
      s.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Samples the service's memory and threads until stopped, every millisecond.
struct Watch {
  pid_t pid;
  std::atomic<bool> done{false};
  std::atomic<long> peakRssKb{0};
  std::atomic<int> peakThreads{0};
  std::thread sampler;

  explicit Watch(pid_t p) : pid(p) {
    sampler = std::thread([this] {
      while (!done) {
        const ProcStatus s = procStatus(pid);
        if (s.rssKb > peakRssKb) peakRssKb = s.rssKb;
        if (s.threads > peakThreads) peakThreads = s.threads;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { stop(); }
  void stop() {
    done = true;
    if (sampler.joinable()) sampler.join();
  }
};

// ---- sending -----------------------------------------------------------------

// A socket connected to the service over loopback: 127.0.0.1, or ::1.
Fd connectedSocket(bool six = false) {
  Fd sock(::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(kPort);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(kPort);
  const int r = six ? ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&a6), sizeof a6)
                    : ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (r != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return sock;
}

// Sends `count` datagrams, cycling through `datagrams`, in batches of up to
// 64 per system call. With `paced`, waits after each batch of 16 until the
// service's receive queue is empty, so that the kernel drops nothing and the
// service meets every one.
void sendAll(const std::vector<Datagram>& datagrams, long count, bool paced) {
  Fd sock = connectedSocket();
  // Paced batches stay well inside the receive buffer (about 208 KiB).
  const std::size_t kBatch = paced ? 16 : 64;
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  long sent = 0;
  while (sent < count) {
    const std::size_t n = std::min<std::size_t>(kBatch, static_cast<std::size_t>(count - sent));
    for (std::size_t i = 0; i < n; ++i) {
      const Datagram& d = datagrams[static_cast<std::size_t>(sent + static_cast<long>(i)) % datagrams.size()];
      iov[i] = {const_cast<std::byte*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(sock.get(), msgs.data(), static_cast<unsigned>(n), 0);
    if (r < 0) {
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
      std::perror("sendmmsg");
      std::exit(1);
    }
    sent += r;
    if (paced) {
      for (int spin = 0; spin < 100'000 && serviceSocket().rxQueue > 0; ++spin) std::this_thread::sleep_for(20us);
    }
  }
}

// Runs `send` in a process of its own and returns how long it took.
Clock::duration inAnotherProcess(const std::function<void()>& send) {
  const auto begun = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    send();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = Clock::now() - begun;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the sender failed\n");
    std::exit(1);
  }
  return took;
}

Clock::duration sendFromAnotherProcess(const std::vector<Datagram>& datagrams, long count, bool paced) {
  return inAnotherProcess([&] { sendAll(datagrams, count, paced); });
}

// Waits until the service has read everything queued for it.
void waitDrained() {
  for (int i = 0; i < 100'000; ++i) {
    const SocketState s = serviceSocket();
    if (!s.found || s.rxQueue == 0) return;
    std::this_thread::sleep_for(50us);
  }
}

// Waits until no console line has come for `quiet` (frames go out one per
// 50 to 62 ms).
void waitUntilQuiet(const Service& s, std::chrono::milliseconds quiet) {
  std::string last = readFile(s.out);
  auto since = Clock::now();
  const auto giveUp = since + 60s;
  while (Clock::now() - since < quiet && Clock::now() < giveUp) {
    std::this_thread::sleep_for(20ms);
    std::string now = readFile(s.out);
    if (now != last) {
      last = std::move(now);
      since = Clock::now();
    }
  }
}

// The message of a log line "YYYY/MM/DD HH:MM:SS message", "" for another
// line. (No std::regex here: its constructor may throw, and main must not.)
std::string_view logMessage(const std::string& line) {
  constexpr std::string_view stamp = "0000/00/00 00:00:00 ";
  if (line.size() <= stamp.size()) return {};
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == '0' ? !digit : line[i] != stamp[i]) return {};
  }
  return std::string_view(line).substr(stamp.size());
}

// A log line "YYYY/MM/DD HH:MM:SS late frame: ..." or "... late frames: ...".
bool isLateReport(const std::string& line) {
  const std::string_view message = logMessage(line);
  return message.starts_with("late frame: ") || message.starts_with("late frames: ");
}

// A log line "... dropped a bundle due later than ..." or "... dropped N
// bundles due later than ...": the bundle store was full.
bool isDropReport(const std::string& line) {
  std::string_view message = logMessage(line);
  if (!message.starts_with("dropped ")) return false;
  message.remove_prefix(8);
  if (message.starts_with("a bundle")) {
    message.remove_prefix(8);
  } else {
    const std::size_t digits = message.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || !message.substr(digits).starts_with(" bundles")) return false;
    message.remove_prefix(digits + 8);
  }
  return message.starts_with(" due later than ");
}

// Standard error without the reports of late frames and dropped bundles.
std::string withoutLateFrames(const std::string& err) {
  std::istringstream in(err);
  std::string kept, line;
  while (std::getline(in, line))
    if (!isLateReport(line) && !isDropReport(line)) kept += line + "\n";
  return kept;
}

// Sends the halt and returns how long the service took to end after it was
// sent; checks that it ended as a stop does.
Clock::duration haltAndTime(Service& s) {
  const Datagram halt = MessageBuilder("/tavo/amp/halt").bytes();
  Fd sock = connectedSocket();
  pollfd p{s.pidfd.get(), POLLIN, 0};
  const auto sentAt = Clock::now();
  if (::send(sock.get(), halt.data(), halt.size(), 0) < 0) std::perror("send halt");
  int ready = 0;
  while ((ready = ::poll(&p, 1, 20'000)) < 0 && errno == EINTR) {
  }
  const auto took = Clock::now() - sentAt;
  if (ready == 0) {
    check(false, "the service ended after the halt (it did not within 20 s)");
    return took;
  }
  ::waitpid(s.pid, &s.status, 0);
  s.pid = -1;
  const std::string out = readFile(s.out);
  check(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0 && out.ends_with("sent\n"),
        "the halt stopped it: status 0, \"sent\" last");
  const std::string err = withoutLateFrames(readFile(s.err));
  check(err.empty(), "nothing on standard error but reports of late frames and dropped bundles" +
                         (err.empty() ? std::string() : ": " + err.substr(0, 200)));
  return took;
}

struct Figures {
  long idleHwmKb = 0;
};

Figures idle(const Service& s) {
  std::this_thread::sleep_for(300ms);
  const ProcStatus st = procStatus(s.pid);
  std::printf("  idle: peak resident %ld KiB, %d threads\n", st.hwmKb, st.threads);
  return Figures{st.hwmKb};
}

// The checks every scenario ends with, before the halt.
void checkBounds(const Service& s, const Figures& f, Watch& w) {
  w.stop();
  const ProcStatus st = procStatus(s.pid);
  check(st.hwmKb > 0, "the service is still up under the load");
  const long peak = std::max(st.hwmKb, w.peakRssKb.load());
  char line[160];
  std::snprintf(line, sizeof line, "peak resident memory %ld KiB <= %.0fx idle (%ld KiB)", peak, kMemoryFactor,
                f.idleHwmKb);
  check(static_cast<double>(peak) <= kMemoryFactor * static_cast<double>(f.idleHwmKb), line);
  check(w.peakThreads <= kThreads, "peak threads " + std::to_string(w.peakThreads.load()) + " <= " +
                                       std::to_string(kThreads));
}

void checkHalt(Service& s, const Options& o) {
  const double took = ms(haltAndTime(s));
  char line[96];
  std::snprintf(line, sizeof line, "halt ended it in %.2f ms (limit %ld ms)", took, o.haltLimitMs);
  check(took <= static_cast<double>(o.haltLimitMs), line);
}

// ---- the scenarios -------------------------------------------------------------

void flood(const Options& o) {
  std::printf("flood: %ld datagrams to /tavo/amp/unmatched\n", o.flood);
  Service s;
  if (!startService(s, o.service)) return check(false, "the service started");
  const Figures f = idle(s);
  Watch w(s.pid);
  const std::vector<Datagram> d = {MessageBuilder("/tavo/amp/unmatched").i(1).bytes()};
  const std::uint64_t deliveredBefore = udpDelivered();
  const auto begun = Clock::now();
  const auto sending = sendFromAnotherProcess(d, o.flood, false);
  waitDrained();
  const auto took = Clock::now() - begun;
  const std::uint64_t received = udpDelivered() - deliveredBefore;
  const SocketState sock = serviceSocket();
  std::printf("  sender: %.0f datagrams/s; service received and decoded %" PRIu64 " (%.1f%%) in %.0f ms: %.0f/s; "
              "its socket dropped %" PRIu64 ", loopback %" PRIu64 "\n",
              static_cast<double>(o.flood) / (ms(sending) / 1000), received,
              100.0 * static_cast<double>(received) / static_cast<double>(o.flood), ms(took),
              static_cast<double>(received) / (ms(took) / 1000), sock.drops,
              static_cast<std::uint64_t>(o.flood) - received - sock.drops);
  check(received > 0 && sock.found, "the service took datagrams in and is still listening");
  checkBounds(s, f, w);
  checkHalt(s, o);
}

std::vector<tavo::RecordedFrame> framesOf(const Service& s) {
  auto changes = tavo::gpio::readVcd(readFile(s.vcd));
  if (!changes) {
    check(false, "the waveform record reads: " + changes.error().text);
    return {};
  }
  return tavo::readFrames(changes.value());
}

// Every frame whole: each phase at least its length (a 0 bit's low may be
// stretched by a late wake-up, so bits are judged by the console line).
bool whole(const tavo::RecordedFrame& f, std::int64_t code) {
  const auto nominal = tavo::framePhases(code);
  for (std::size_t i = 0; i < tavo::kFramePhases; ++i) {
    if (f.phases[i].highUs < std::int64_t{nominal[i].highMs} * 1000) return false;
    if (f.phases[i].lowUs >= 0 && f.phases[i].lowUs < std::int64_t{nominal[i].lowMs} * 1000) return false;
  }
  return true;
}

// After the halt: every frame recorded whole, one per console line (the
// halt may have cut the last one short).
void expectWholeFrames(const Service& s) {
  const std::vector<int> codes = sentCodes(readFile(s.out));
  const auto frames = framesOf(s);
  bool allWhole = frames.size() >= codes.size() && frames.size() <= codes.size() + 1;
  for (std::size_t i = 0; i < codes.size() && i < frames.size(); ++i) allWhole = allWhole && whole(frames[i], codes[i]);
  check(allWhole, std::to_string(frames.size()) + " frames recorded, each whole, one per console line");
}

void burst(const Options& o) {
  std::printf("burst: %ld x /tavo/amp/vol/up, then %ld codes, then %ld more and the halt\n", o.burst, o.burst,
              o.burst);
  Service s;
  if (!startService(s, o.service)) return check(false, "the service started");
  const Figures f = idle(s);
  Watch w(s.pid);

  // The same command many times: the backlog bound drops the excess.
  std::uint64_t before = udpDelivered();
  const auto took = sendFromAnotherProcess({MessageBuilder("/tavo/amp/vol/up").bytes()}, o.burst, false);
  waitUntilQuiet(s, 500ms);
  const std::uint64_t received = udpDelivered() - before;
  std::vector<int> codes = sentCodes(readFile(s.out));
  const std::size_t bound = kBacklog + 1 + static_cast<std::size_t>(took / 50ms) + 1;
  std::printf("  sent in %.1f ms; the service read %" PRIu64 " (its socket dropped the other %" PRIu64
              "), sent %zu frames and dropped %" PRIu64 " past its backlog\n",
              ms(took), received, static_cast<std::uint64_t>(o.burst) - received, codes.size(), received - codes.size());
  check(codes.size() <= bound, "frames " + std::to_string(codes.size()) + " <= backlog bound " +
                                   std::to_string(bound) + ": the excess was dropped");
  const std::size_t first = codes.size();

  // Distinct codes: the frames that go out keep the order of arrival.
  std::vector<Datagram> numbered;
  for (long i = 1; i <= o.burst; ++i) numbered.push_back(MessageBuilder("/tavo/amp/code").i(static_cast<int>(i)).bytes());
  sendFromAnotherProcess(numbered, o.burst, false);
  waitUntilQuiet(s, 500ms);
  codes = sentCodes(readFile(s.out));
  bool ordered = codes.size() > first;
  for (std::size_t i = first + 1; i < codes.size(); ++i) ordered = ordered && codes[i - 1] < codes[i];
  check(ordered, "the " + std::to_string(codes.size() - first) + " coded frames kept their arrival order");

  // A full backlog again, and the halt right behind it.
  sendFromAnotherProcess({MessageBuilder("/tavo/amp/vol/up").bytes()}, o.burst, false);
  checkBounds(s, f, w);
  checkHalt(s, o);

  expectWholeFrames(s);
}

void bundles(const Options& o) {
  constexpr std::size_t kBundleBytes = 4096;
  std::printf("bundles: %ld bundles of %zu bytes, due in an hour\n", o.bundles, kBundleBytes);
  Service s;
  if (!startService(s, o.service)) return check(false, "the service started");
  const Figures f = idle(s);
  Watch w(s.pid);
  const auto later = tavo::osc::fromSystemTime(std::chrono::system_clock::now() + std::chrono::hours(1));
  std::vector<Datagram> ds;
  for (int i = 0; i < 16; ++i) {
    // A command, and a blob that brings the bundle to its size.
    const Datagram m = MessageBuilder("/tavo/amp/code").i(i).bytes();
    auto withBlob = [&](std::size_t n) {
      return tavo::osc::bundle(later, {m, MessageBuilder("/tavo/amp/pad").b(std::vector<std::byte>(n, std::byte{7})).bytes()});
    };
    const std::size_t overhead = withBlob(4).size() - 4;
    ds.push_back(withBlob(kBundleBytes - overhead));
  }
  const std::uint64_t before = udpDelivered();
  const auto took = sendFromAnotherProcess(ds, o.bundles, true);
  waitDrained();
  const std::uint64_t received = udpDelivered() - before;
  std::printf("  sent in %.0f ms, %zu bytes each; the service read %" PRIu64 " (it holds at most 256 or 512 KiB of them)\n",
              ms(took), ds[0].size(), received);
  check(received == static_cast<std::uint64_t>(o.bundles), "the service met every bundle (paced sender)");
  std::this_thread::sleep_for(200ms);
  check(sentCodes(readFile(s.out)).empty(), "no bundle went out before its time");
  {
    std::istringstream err(readFile(s.err));
    std::string line;
    int told = 0;
    while (std::getline(err, line)) told += isDropReport(line) ? 1 : 0;
    check(told >= 1 && told <= 2, "the drops were told on standard error, at most one line a second (" +
                                      std::to_string(told) + " lines)");
  }
  checkBounds(s, f, w);
  checkHalt(s, o);
}

// Bundles that wait a moment for their time tag, each holding one command and
// an element nothing matches that fills most of a datagram: once released,
// the queued calls hold their message only, so the backlog's 64 calls and
// the bundles' 512 KiB are all the memory they take.
void released(const Options& o) {
  constexpr std::size_t kPadBytes = 65'000;
  constexpr auto kAhead = 2ms;
  std::printf("released: %ld bundles due 2 ms after sending, each /tavo/amp/vol/up and %zu bytes nothing matches\n",
              o.released, kPadBytes);
  Service s;
  if (!startService(s, o.service)) return check(false, "the service started");
  const Figures f = idle(s);
  Watch w(s.pid);
  Datagram b = tavo::osc::bundle(tavo::osc::TimeTag{1},
                                 {MessageBuilder("/tavo/amp/vol/up").bytes(),
                                  MessageBuilder("/tavo/amp/pad").b(std::vector<std::byte>(kPadBytes, std::byte{7})).bytes()});
  const std::uint64_t before = udpDelivered();
  const auto took = inAnotherProcess([&] {
    Fd sock = connectedSocket();
    // One every 2 ms: about one bundle waits at a time, well inside the
    // pending bound (eight of these in 512 KiB).
    auto next = Clock::now();
    for (long i = 0; i < o.released; ++i, next += 2ms) {
      std::this_thread::sleep_until(next);
      // "#bundle" and its zero byte, then the time tag, stamped as it leaves.
      const auto due = tavo::osc::fromSystemTime(std::chrono::system_clock::now() + kAhead);
      for (int k = 0; k < 8; ++k) b[8 + k] = std::byte(due.raw >> (56 - 8 * k));
      if (::send(sock.get(), b.data(), b.size(), 0) < 0) {
        std::perror("send");
        std::exit(1);
      }
      for (int spin = 0; spin < 100'000 && serviceSocket().rxQueue > 0; ++spin) std::this_thread::sleep_for(20us);
    }
  });
  waitDrained();
  const std::uint64_t received = udpDelivered() - before;
  std::this_thread::sleep_for(50ms);
  checkBounds(s, f, w);
  waitUntilQuiet(s, 500ms);
  const std::size_t frames = sentCodes(readFile(s.out)).size();
  std::printf("  sent in %.0f ms, %zu bytes each; the service read %" PRIu64 " and sent %zu frames\n", ms(took), b.size(),
              received, frames);
  check(received == static_cast<std::uint64_t>(o.released), "the service met every bundle (paced sender)");
  // Each call is charged for its own message, so the backlog holds up to 64
  // of them; were each charged the whole bundle, 256 KiB would hold four.
  const std::size_t least = std::min<std::size_t>(kBacklog / 2, static_cast<std::size_t>(o.released));
  check(frames >= least, "frames " + std::to_string(frames) + " >= " + std::to_string(least) +
                             ": the backlog took calls, each charged for its own message");
  checkHalt(s, o);
}

// ---- late frames ---------------------------------------------------------------

// Processes that keep every core busy while they live: two shell loops a
// core, at the service's own priority, as a user's busy board has them.
struct BusyLoops {
  std::vector<pid_t> pids;
  explicit BusyLoops(long count) {
    for (long i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

// How many frames the late-frame reports on standard error stand for: 1 for
// each "late frame: ...", N for each "late frames: N since ...".
struct LateReports {
  long lines = 0;
  long frames = 0;
};

LateReports lateReports(const std::string& err) {
  LateReports r;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (!isLateReport(line)) continue;
    ++r.lines;
    // "late frames: N since ...": N frames; "late frame: ...": one.
    const std::size_t at = line.find("late frames: ");
    r.frames += at == std::string::npos ? 1 : std::strtol(line.c_str() + at + 13, nullptr, 10);
  }
  return r;
}

// A frame the record shows with a phase 0.5 ms or more past its length (the
// trailer's low, which only ends it, aside).
bool lateInRecord(const tavo::RecordedFrame& f, std::int64_t code) {
  const auto nominal = tavo::framePhases(code);
  for (std::size_t i = 0; i < tavo::kFramePhases; ++i) {
    if (f.phases[i].highUs - std::int64_t{nominal[i].highMs} * 1000 >= 500) return true;
    if (i + 1 < tavo::kFramePhases && f.phases[i].lowUs - std::int64_t{nominal[i].lowMs} * 1000 >= 500) return true;
  }
  return false;
}

void lateFrames(const Options& o) {
  const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  struct Pass {
    bool busy;
    int nice;
  };
  std::vector<Pass> passes = {{false, 0}, {true, 0}};
  if (o.lateNice != 0) passes.push_back({true, static_cast<int>(o.lateNice)});
  for (const auto [busy, nice] : passes) {
    std::string how = busy ? "two shell loops busy on each of the " + std::to_string(cores) + " cores" : "no load of ours";
    if (nice != 0) how += ", the service at nice " + std::to_string(nice);
    std::printf("late: %ld codes 60 ms apart, %s\n", o.late, how.c_str());
    Service s;
    if (!startService(s, o.service, nice)) return check(false, "the service started");
    std::vector<int> sent;
    const auto begun = Clock::now();
    {
      std::optional<BusyLoops> loops;
      if (busy) loops.emplace(2 * cores);
      std::this_thread::sleep_for(200ms);  // the loops under way
      Fd sock = connectedSocket();
      auto next = Clock::now();
      for (long k = 0; k < o.late; ++k, next += 60ms) {
        std::this_thread::sleep_until(next);
        // A walk over the codes, so that every bit sees 0s and 1s.
        const int code = static_cast<int>((k * 2477 + 0x5A5) % 4096);
        const Datagram d = MessageBuilder("/tavo/amp/code").i(code).bytes();
        if (::send(sock.get(), d.data(), d.size(), 0) >= 0) sent.push_back(code);
      }
      for (int i = 0; i < 500 && sentCodes(readFile(s.out)).size() < sent.size(); ++i)
        std::this_thread::sleep_for(20ms);
    }
    // The frames held back by the one-line-a-second bound are reported a
    // second after the last line.
    std::this_thread::sleep_for(1500ms);
    const std::vector<int> printed = sentCodes(readFile(s.out));
    const auto frames = framesOf(s);
    long misread = 0, late = 0;
    std::string misreadList;
    for (std::size_t i = 0; i < frames.size() && i < printed.size(); ++i) {
      if (lateInRecord(frames[i], printed[i])) ++late;
      if (frames[i].code != (printed[i] & 0xFFF)) {
        ++misread;
        char one[24];
        std::snprintf(one, sizeof one, " %03x as %03x", printed[i], frames[i].code);
        misreadList += one;
      }
    }
    const LateReports r = lateReports(readFile(s.err));
    const double seconds = ms(Clock::now() - begun) / 1000;
    std::printf("  %zu frames sent, %zu recorded; read at 1.5 ms: %ld misread%s; the record shows %ld late "
                "(a phase 0.5 ms or more over); the service reported %ld late in %ld lines\n",
                printed.size(), frames.size(), misread, misreadList.c_str(), late, r.frames, r.lines);
    check(printed.size() == sent.size() && frames.size() == printed.size(),
          "every code sent, one recorded frame per console line");
    check(r.frames >= misread, "every misread frame was reported late (" + std::to_string(misread) + " misread, " +
                                   std::to_string(r.frames) + " reported)");
    check(r.frames <= static_cast<long>(printed.size()), "no more frames reported late than were sent");
    char bound[96];
    std::snprintf(bound, sizeof bound, "%ld report lines in %.1f s: at most one a second", r.lines, seconds);
    check(static_cast<double>(r.lines) <= seconds + 1, bound);
    checkHalt(s, o);
  }
}

// ---- the soak ------------------------------------------------------------------

using Rng = std::mt19937_64;

std::int64_t uniform(Rng& r, std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(r); }

std::string randomText(Rng& r, std::size_t most) {
  std::string t(static_cast<std::size_t>(uniform(r, 0, static_cast<long>(most))), ' ');
  for (char& c : t) c = static_cast<char>(uniform(r, 'a', 'z'));
  return t;
}

// Up to five arguments of any of the ten types; blobs of 1 byte to `blobMost`.
Datagram withArguments(MessageBuilder m, Rng& r, std::size_t blobMost = 256) {
  for (long n = uniform(r, 0, 5); n > 0; --n) {
    switch (uniform(r, 0, 9)) {
      case 0: m.i(static_cast<std::int32_t>(uniform(r, -5000, 5000))); break;
      case 1: m.h(uniform(r, -1'000'000, 1'000'000)); break;
      case 2: m.f(static_cast<float>(uniform(r, 0, 100)) / 10.0f); break;
      case 3: m.d(static_cast<double>(uniform(r, 0, 100)) / 7.0); break;
      case 4: m.s(randomText(r, 40)); break;
      case 5: m.b(std::vector<std::byte>(static_cast<std::size_t>(uniform(r, 1, static_cast<long>(blobMost))), std::byte{3})); break;
      case 6: m.T(); break;
      case 7: m.F(); break;
      case 8: m.N(); break;
      default: m.t(tavo::osc::TimeTag{static_cast<std::uint64_t>(uniform(r, 0, std::int64_t{1} << 40))}); break;
    }
  }
  return m.bytes();
}

constexpr const char* kNamed[] = {
    "/tavo/amp/input/tape", "/tavo/amp/input/md",  "/tavo/amp/input/cd",    "/tavo/amp/input/cdr",
    "/tavo/amp/input/dvd",  "/tavo/amp/input/hdd", "/tavo/amp/input/video", "/tavo/amp/vol/up",
    "/tavo/amp/vol/down",   "/tavo/amp/vol/mute",  "/tavo/amp/vol/unmute",  "/tavo/amp/power/on",
    "/tavo/amp/power/off"};
// Patterns that match several commands, never the halt.
constexpr const char* kPatterns[] = {"/tavo/amp/input/*", "/tavo/amp/vol/{up,down}", "/tavo/amp/vol/[mu]*",
                                     "/tavo/amp/power/o?", "/tavo/amp/*/cd*", "/tavo/amp/input/[!c]*"};

tavo::osc::TimeTag ahead(std::chrono::milliseconds d) {
  return tavo::osc::fromSystemTime(std::chrono::system_clock::now() + d);
}

Datagram command(Rng& r) {
  if (uniform(r, 0, 3) == 0) {
    MessageBuilder m("/tavo/amp/code");
    if (uniform(r, 0, 1) == 0) m.s(randomText(r, 8));
    m.i(static_cast<std::int32_t>(uniform(r, 0, 0xFFF)));
    return withArguments(m, r);
  }
  return withArguments(MessageBuilder(kNamed[uniform(r, 0, std::size(kNamed) - 1)]), r);
}

// One datagram of the mixed workload.
Datagram soakDatagram(Rng& r) {
  const long kind = uniform(r, 0, 99);
  if (kind < 40) return command(r);
  if (kind < 48) return withArguments(MessageBuilder(kPatterns[uniform(r, 0, std::size(kPatterns) - 1)]), r);
  if (kind < 58) return tavo::osc::bundle(tavo::osc::TimeTag{1}, {command(r), command(r)});
  if (kind < 68) return tavo::osc::bundle(ahead(std::chrono::milliseconds(uniform(r, 100, 3000))), {command(r)});
  if (kind < 74) {
    const Datagram inner = tavo::osc::bundle(ahead(std::chrono::milliseconds(uniform(r, 100, 1000))), {command(r)});
    return tavo::osc::bundle(tavo::osc::TimeTag{1}, {command(r), inner, tavo::osc::bundle(tavo::osc::TimeTag{1}, {command(r)})});
  }
  if (kind < 80) {  // not OSC: ignored
    Datagram d(static_cast<std::size_t>(uniform(r, 1, 300)));
    for (std::byte& b : d) b = std::byte(uniform(r, 0, 255));
    if (d[0] == std::byte{'/'} || d[0] == std::byte{'#'}) d[0] = std::byte{'x'};
    return d;
  }
  if (kind < 92) return withArguments(MessageBuilder("/tavo/unknown/" + randomText(r, 20)), r);
  // Large, of many sizes: to an address nothing matches, or to a command.
  MessageBuilder m(uniform(r, 0, 1) == 0 ? "/tavo/amp/pad" : kNamed[uniform(r, 0, std::size(kNamed) - 1)]);
  return withArguments(m.b(std::vector<std::byte>(static_cast<std::size_t>(uniform(r, 1000, 60'000)))), r, 4000);
}

struct Sample {
  double seconds;
  ProcStatus status;
  int fds;
  bool settled;  // taken late in a quiet stretch: what stays resident between bursts
};

// The least-squares slope of `value` over the samples from `from` seconds on
// (only the settled ones with `settledOnly`), in KiB per hour.
double slopePerHour(const std::vector<Sample>& samples, double from, long ProcStatus::*value, bool settledOnly) {
  double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
  for (const Sample& s : samples) {
    if (s.seconds < from || (settledOnly && !s.settled)) continue;
    const double v = static_cast<double>(s.status.*value);
    n += 1;
    st += s.seconds;
    sv += v;
    stt += s.seconds * s.seconds;
    stv += s.seconds * v;
  }
  const double den = n * stt - st * st;
  return n < 3 || den == 0 ? 0 : (n * stv - st * sv) / den * 3600;
}

// The soak's rhythm: every 30 s, 20 s of traffic and 10 s with the line
// idle. Late in each quiet stretch the backlog has drained and the bundles
// sent during the traffic are due: what is resident then is what the
// service keeps between bursts, and its trend is the one judged.
constexpr long kPeriodS = 30, kTrafficS = 20, kSettledS = 27;

void soak(const Options& o) {
  const long warmup = o.warmupSeconds >= 0 ? o.warmupSeconds : std::min(o.soakSeconds / 3, 300L);
  std::printf("soak: %ld s of mixed load from 4 senders (seed %ld), sampled every %ld s, trend judged after %ld s\n",
              o.soakSeconds, o.seed, o.sampleSeconds, warmup);
  Service s;
  if (!startService(s, o.service)) return check(false, "the service started");
  const Figures f = idle(s);
  const ProcStatus idleStatus = procStatus(s.pid);
  const int idleFds = openDescriptors(s.pid);
  std::printf("  idle: resident %ld KiB (anonymous %ld KiB), %d descriptors\n", idleStatus.rssKb, idleStatus.anonKb,
              idleFds);

  const auto begun = Clock::now();
  const auto end = begun + std::chrono::seconds(o.soakSeconds);
  auto phase = [&] { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count() % kPeriodS; };
  std::atomic<long> datagrams{0};
  auto sender = [&](int id) {
    Rng r(static_cast<std::uint64_t>(o.seed) * 1000 + static_cast<std::uint64_t>(id));
    Fd sock = connectedSocket(id % 2 == 1);
    auto send = [&](const Datagram& d) {
      if (::send(sock.get(), d.data(), d.size(), 0) >= 0) ++datagrams;
    };
    // First, the largest of each kind, so that the warm-up sees every
    // buffer's reach: the largest datagram UDP carries over IPv4, bundles
    // past the pending bound, a backlog burst; and bundles an hour ahead,
    // which wait all through the soak.
    if (id == 0) {
      send(MessageBuilder("/tavo/unknown/largest").b(std::vector<std::byte>(65'468)).bytes());
      for (int n = 0; n < 300; ++n)
        send(tavo::osc::bundle(ahead(std::chrono::milliseconds(uniform(r, 2000, 8000))), {command(r)}));
      for (int n = 0; n < 100; ++n) send(tavo::osc::bundle(ahead(std::chrono::hours(1)), {command(r)}));
    } else if (id == 1) {
      for (int n = 0; n < 150; ++n) send(command(r));
    }
    while (Clock::now() < end) {
      const long at = phase();
      if (at >= kTrafficS) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      const long event = uniform(r, 0, 999);
      if (event < 4 && at < kTrafficS - 4) {
        // The backlog full: a burst of commands at once.
        for (long n = uniform(r, 70, 150); n > 0; --n) send(command(r));
      } else if (event < 8 && id == 0 && at < 3) {
        // Bundles 5 to 15 s ahead, past the pending bound.
        for (int n = 0; n < 300; ++n)
          send(tavo::osc::bundle(ahead(std::chrono::milliseconds(uniform(r, 5000, 15'000))), {command(r)}));
      } else if (event < 100 && id == 2) {
        // A code for half a minute to five minutes ahead: bundles that wait
        // while everything else comes and goes.
        const auto in = std::chrono::milliseconds(uniform(r, 30'000, 300'000));
        send(tavo::osc::bundle(ahead(in), {MessageBuilder("/tavo/amp/code").i(static_cast<std::int32_t>(uniform(r, 0, 0xFFF))).bytes()}));
      } else {
        send(soakDatagram(r));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(r, 50, 600)));
    }
  };
  std::vector<std::thread> senders;
  for (int id = 0; id < 4; ++id) senders.emplace_back(sender, id);

  std::vector<Sample> samples;
  long peakHwm = 0;
  int peakThreads = 0, leastFds = idleFds, mostFds = idleFds;
  auto takeSample = [&] {
    const bool settled = phase() >= kSettledS;
    const Sample x{std::chrono::duration<double>(Clock::now() - begun).count(), procStatus(s.pid),
                   openDescriptors(s.pid), settled};
    if (x.status.hwmKb == 0) return false;  // gone
    samples.push_back(x);
    peakHwm = std::max(peakHwm, x.status.hwmKb);
    peakThreads = std::max(peakThreads, x.status.threads);
    leastFds = std::min(leastFds, x.fds);
    mostFds = std::max(mostFds, x.fds);
    return true;
  };
  long nextReport = 60;
  for (long k = 1; Clock::now() < end && takeSample(); ++k) {
    const Sample& x = samples.back();
    if (x.seconds >= static_cast<double>(nextReport)) {
      std::printf("  %5.0f s: resident %ld KiB, anonymous %ld KiB, peak %ld KiB, %d threads, %d descriptors\n",
                  x.seconds, x.status.rssKb, x.status.anonKb, x.status.hwmKb, x.status.threads, x.fds);
      std::fflush(stdout);
      nextReport += 60;
    }
    std::this_thread::sleep_until(std::min(end, begun + std::chrono::seconds(o.sampleSeconds * k)));
  }
  for (std::thread& t : senders) t.join();

  if (!o.samplesFile.empty()) {
    std::ofstream out(o.samplesFile);
    out << "seconds\tvmrss_kb\trssanon_kb\tvmhwm_kb\tthreads\tfds\tsettled\n";
    for (const Sample& x : samples)
      out << x.seconds << '\t' << x.status.rssKb << '\t' << x.status.anonKb << '\t' << x.status.hwmKb << '\t'
          << x.status.threads << '\t' << x.fds << '\t' << (x.settled ? 1 : 0) << '\n';
  }
  std::printf("  %ld datagrams sent, %zu frames so far\n", datagrams.load(), sentCodes(readFile(s.out)).size());
  check(procStatus(s.pid).hwmKb > 0, "the service is still up after the soak");

  // The trend after the warm-up: the fitted slope of what stays resident
  // between bursts, against the limit or, for a short run, the least it can
  // tell from noise (two pages across the judged time). Judged on the
  // anonymous part, what the service itself holds: the file part is the
  // program's and the C library's pages, shared, which the kernel drops and
  // reads back as memory grows short on the machine. The slopes of the whole
  // resident set, and over every sample, are printed beside it.
  const double from = static_cast<double>(warmup);
  double span = 0;
  for (const Sample& x : samples)
    if (x.settled && x.seconds >= from) span = x.seconds - from;
  const double anonSlope = slopePerHour(samples, from, &ProcStatus::anonKb, true);
  const double rssSlope = slopePerHour(samples, from, &ProcStatus::rssKb, true);
  const double allSlope = slopePerHour(samples, from, &ProcStatus::rssKb, false);
  const double limit = o.slopeLimitPercent / 100 * static_cast<double>(idleStatus.rssKb);
  const double resolution = span > 0 ? 8.0 * 3600 / span : 0;
  const double judged = std::max(limit, resolution);
  std::printf("  after %ld s, between bursts: anonymous %+.1f KiB/h, whole resident set %+.1f KiB/h; whole resident "
              "set over every sample %+.1f KiB/h\n",
              warmup, anonSlope, rssSlope, allSlope);
  char line[256];
  std::snprintf(line, sizeof line,
                "anonymous memory between bursts: slope %+.1f KiB/h <= %.1f KiB/h (%.2f%% of idle resident %ld KiB "
                "per hour%s)",
                anonSlope, judged, o.slopeLimitPercent, idleStatus.rssKb,
                resolution > limit ? "; a run this short tells no less than two pages over its judged time" : "");
  check(span > 0 && anonSlope <= judged, line);
  std::snprintf(line, sizeof line, "peak resident memory %ld KiB <= %.0fx idle (%ld KiB)", peakHwm, kMemoryFactor,
                f.idleHwmKb);
  check(static_cast<double>(peakHwm) <= kMemoryFactor * static_cast<double>(f.idleHwmKb), line);
  check(peakThreads <= kThreads, "peak threads " + std::to_string(peakThreads) + " <= " + std::to_string(kThreads));
  check(leastFds == idleFds && mostFds == idleFds,
        "descriptors " + std::to_string(leastFds) + " to " + std::to_string(mostFds) + ", as idle (" +
            std::to_string(idleFds) + ")");
  checkHalt(s, o);
  expectWholeFrames(s);
}

long number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) {
    std::fprintf(stderr, "tavo-load: not a count: %s\n", text);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--flood" && hasValue) o.flood = number(argv[++i]);
    else if (a == "--burst" && hasValue) o.burst = number(argv[++i]);
    else if (a == "--bundles" && hasValue) o.bundles = number(argv[++i]);
    else if (a == "--released" && hasValue) o.released = number(argv[++i]);
    else if (a == "--late" && hasValue) o.late = number(argv[++i]);
    else if (a == "--late-nice" && hasValue) o.lateNice = -number(argv[++i]);
    else if (a == "--soak" && hasValue) o.soakSeconds = number(argv[++i]);
    else if (a == "--seed" && hasValue) o.seed = number(argv[++i]);
    else if (a == "--warmup" && hasValue) o.warmupSeconds = number(argv[++i]);
    else if (a == "--sample-seconds" && hasValue) o.sampleSeconds = std::max(1L, number(argv[++i]));
    else if (a == "--slope-limit" && hasValue) o.slopeLimitPercent = std::strtod(argv[++i], nullptr);
    else if (a == "--samples" && hasValue) o.samplesFile = argv[++i];
    else if (a == "--halt-limit-ms" && hasValue) o.haltLimitMs = number(argv[++i]);
    else if (a == "--service" && hasValue) o.service = argv[++i];
    else if (a == "--only" && hasValue) o.only = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: tavo-load [--flood N] [--burst N] [--bundles N] [--released N] [--late N] [--late-nice N] [--soak SECONDS] "
                   "[--seed N] [--warmup SECONDS] [--sample-seconds S] [--slope-limit PERCENT] [--samples FILE] "
                   "[--halt-limit-ms MS] [--service PATH] [--only flood|burst|bundles|released|late|soak]\n");
      return 2;
    }
  }
  if (!enterPrivateNetwork()) {
    std::fprintf(stderr, "tavo-load: no private network namespace here (needs unshare -n or user namespaces)\n");
    return 1;
  }
  if (o.only.empty() || o.only == "flood") flood(o);
  if (o.only.empty() || o.only == "burst") burst(o);
  if (o.only.empty() || o.only == "bundles") bundles(o);
  if (o.only.empty() || o.only == "released") released(o);
  if (o.late > 0 && (o.only.empty() || o.only == "late")) lateFrames(o);
  if (o.soakSeconds > 0 && (o.only.empty() || o.only == "soak")) soak(o);
  std::printf("%s: %d check(s) failed\n", failures == 0 ? "load: all checks passed" : "load: FAILED", failures);
  return failures == 0 ? 0 : 1;
}
