// The web page remote, measured in a private network against the simulated
// service:
//   - latency from a press (POST /api/send) to its frame's first rise on the
//     line (the waveform record's CLOCK_MONOTONIC microseconds), beside the
//     same code sent by OSC straight to the service, taking turns;
//   - requests per second with keep-alive connections (the page, the
//     command list, presses), and new connections per second;
//   - the remote's resident memory and threads: idle, at its peak under
//     each flood, and with many silent connections held open; its
//     proportional set size (PSS) after one request, beside the service's;
//   - presses while 64 connections that send one byte each come and go.
//     remote_bench [--presses N] [--seconds S] [--clients C] [--remote PATH]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "tests/support/recorded_frames.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/vcd.hpp"

using namespace std::chrono_literals;
using tavo::Fd;

namespace {

std::int64_t nowUs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Fd connectTcp() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(9138);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool udpListening() {
  const std::string t = tavo::testing::readFile("/proc/net/udp6") + tavo::testing::readFile("/proc/net/udp");
  return t.find(":23B1 ") != std::string::npos;
}

// Sends `request` and reads one answer; returns its status, 0 on failure.
// `closing` tells that the answer ended the connection (Connection: close).
int roundTrip(const Fd& fd, const std::string& request, bool* closing = nullptr) {
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string text;
  std::array<char, 16384> buf{};
  for (;;) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      if (const std::size_t at = text.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::strtoul(text.c_str() + at + 16, nullptr, 10);
      if (text.size() >= end + 4 + length) {
        if (closing != nullptr) *closing = text.find("Connection: close") < end;
        return static_cast<int>(std::strtol(text.c_str() + 9, nullptr, 10));  // "HTTP/1.1 NNN"
      }
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return 0;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return 0;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::string press(const std::string& body) {
  return "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1:9138\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

long statusField(pid_t pid, const char* key) {
  const std::string s = tavo::testing::readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = s.find(key);
  return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + std::strlen(key), nullptr, 10);
}

// The proportional set size in KiB: each shared page counted in part, by
// the processes sharing it.
long pssKb(pid_t pid) {
  const std::string s = tavo::testing::readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const std::size_t at = s.find("\nPss:");
  return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + 5, nullptr, 10);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Flood {
  double perSecond = 0;
  double p50Us = 0, p99Us = 0;
  long peakRssKb = 0;
  long failures = 0;
};

// `clients` threads send `request` for `seconds`, each on one kept-alive
// connection (or a new connection per request), while the remote's
// resident memory is sampled every 20 ms.
Flood flood(pid_t remote, const std::string& request, int clients, int seconds, bool newConnections) {
  std::atomic<bool> done{false};
  std::atomic<long> count{0}, failures{0};
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Fd fd;
      while (!done) {
        if (!fd.valid() || newConnections) fd = connectTcp();
        const std::int64_t t0 = nowUs();
        bool closing = false;
        const int status = fd.valid() ? roundTrip(fd, request, &closing) : 0;
        if (status >= 200 && status < 300) {
          ++count;
          times[static_cast<std::size_t>(c)].push_back(static_cast<double>(nowUs() - t0));
          if (closing) fd = Fd();  // the server's limit of requests per connection
        } else {
          ++failures;
          fd = Fd();
        }
      }
    });
  }
  Flood f;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    f.peakRssKb = std::max(f.peakRssKb, statusField(remote, "VmRSS:"));
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  f.perSecond = static_cast<double>(count) / seconds;
  f.p50Us = percentile(all, 0.5);
  f.p99Us = percentile(all, 0.99);
  f.failures = failures;
  return f;
}

int number(const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v <= 0 || v > 1'000'000) {
    std::fprintf(stderr, "remote_bench: not a positive number: %s\n", s);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  int presses = 100, seconds = 5, clients = 8;
  const std::string bin = TAVO_BENCH_BIN_DIR;
  std::string remoteBinary = bin + "/tavo-amp-remote";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--remote") remoteBinary = argv[i + 1];
    else if (a == "--presses") presses = number(argv[i + 1]);
    else if (a == "--seconds") seconds = number(argv[i + 1]);
    else if (a == "--clients") clients = number(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: remote_bench [--presses N] [--seconds S] [--clients C] [--remote PATH]\n");
      return 2;
    }
  }
  if (!tavo::testing::enterPrivateNetwork()) {
    std::fprintf(stderr, "remote_bench: no private network namespace here\n");
    return 1;
  }
  char scratch[] = "/tmp/tavo-remote-bench-XXXXXX";
  const std::string dir = ::mkdtemp(scratch);
  const std::string vcd = dir + "/line.vcd";
  const pid_t sim = spawn({bin + "/tavo-amp-sim", "--vcd", vcd});
  for (int i = 0; i < 400 && !udpListening(); ++i) std::this_thread::sleep_for(5ms);
  const pid_t remote = spawn({remoteBinary});
  for (int i = 0; i < 400 && !connectTcp().valid(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
  const long idleRss = statusField(remote, "VmRSS:");
  const long idleThreads = statusField(remote, "Threads:");
  {
    const Fd fd = connectTcp();
    roundTrip(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:9138\r\n\r\n");
  }
  std::this_thread::sleep_for(300ms);
  const long remotePss = pssKb(remote), simPss = pssKb(sim);

  // --- latency to the line -------------------------------------------------
  // Turns: a press through the remote, then the same code by OSC straight to
  // the service, 80 ms apart, so that no frame waits for another.
  Fd conn = connectTcp();
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in svc{};
  svc.sin_family = AF_INET;
  svc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  svc.sin_port = htons(9137);
  const std::string osc("/tavo/amp/vol/up\0\0\0\0,\0\0\0", 24);
  const std::string viaRemote = press(R"({"command":"vol/up"})");
  std::vector<std::int64_t> sent;
  std::vector<double> answerUs;
  for (int i = 0; i < presses; ++i) {
    bool closing = false;
    std::int64_t t0 = nowUs();
    if (roundTrip(conn, viaRemote, &closing) != 204) {
      std::fprintf(stderr, "remote_bench: a press was not answered 204\n");
      stop(remote);
      stop(sim);
      return 1;
    }
    answerUs.push_back(static_cast<double>(nowUs() - t0));
    sent.push_back(t0);
    if (closing) conn = connectTcp();  // the server's limit of requests per connection
    std::this_thread::sleep_for(80ms);
    t0 = nowUs();
    ::sendto(udp.get(), osc.data(), osc.size(), 0, reinterpret_cast<const sockaddr*>(&svc), sizeof svc);
    sent.push_back(t0);
    std::this_thread::sleep_for(80ms);
  }
  std::this_thread::sleep_for(200ms);
  const auto changes = tavo::gpio::readVcd(tavo::testing::readFile(vcd));
  const std::vector<tavo::RecordedFrame> frames =
      changes ? tavo::readFrames(changes.value(), 2000) : std::vector<tavo::RecordedFrame>{};
  if (frames.size() != sent.size()) {
    std::fprintf(stderr, "remote_bench: %zu frames recorded for %zu sends\n", frames.size(), sent.size());
    stop(remote);
    stop(sim);
    return 1;
  }
  std::vector<double> remoteUs, oscUs;
  for (std::size_t i = 0; i < frames.size(); ++i)
    (i % 2 == 0 ? remoteUs : oscUs).push_back(static_cast<double>(frames[i].startUs - sent[i]));

  std::printf("### Latency to the line (%d presses each way, taking turns)\n\n", presses);
  std::printf("| path | p50 (us) | p90 (us) | p99 (us) | max (us) |\n|---|---|---|---|---|\n");
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("| %s | %.0f | %.0f | %.0f | %.0f |\n", name, percentile(v, 0.5), percentile(v, 0.9),
                percentile(v, 0.99), percentile(v, 1.0));
  };
  row("POST /api/send to the frame's first rise", remoteUs);
  row("OSC datagram straight to the service, to the first rise", oscUs);
  row("POST /api/send to its 204 answer", answerUs);
  std::printf("\nratio of the p50s (remote / OSC): %.2f\n\n", percentile(remoteUs, 0.5) / percentile(oscUs, 0.5));

  // --- floods ----------------------------------------------------------------
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9138\r\n\r\n";
  const std::string list = "GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1:9138\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    bool newConnections;
  };
  const Case cases[] = {
      {"GET / (the page), kept alive", page, false},
      {"GET /api/commands, kept alive", list, false},
      {"POST /api/send (a press), kept alive", viaRemote, false},
      {"GET /api/commands, a new connection each", list, true},
  };
  std::printf("### Requests per second (%d clients, %d s each)\n\n", clients, seconds);
  std::printf("| requests | per second | p50 (us) | p99 (us) | failed | remote's peak VmRSS (KiB) |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Case& c : cases) {
    const Flood f = flood(remote, c.request, clients, seconds, c.newConnections);
    std::printf("| %s | %.0f | %.0f | %.0f | %ld | %ld |\n", c.what, f.perSecond, f.p50Us, f.p99Us, f.failures,
                f.peakRssKb);
  }

  // --- silent connections ----------------------------------------------------
  // Opened without waiting: past the remote's bounds, the kernel's queue
  // fills and further connections wait for their handshake.
  std::vector<Fd> silent;
  for (int i = 0; i < 300; ++i) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9138);
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress: EINPROGRESS
    silent.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(1s);
  const long silentRss = statusField(remote, "VmRSS:");
  const long silentThreads = statusField(remote, "Threads:");
  silent.clear();

  std::this_thread::sleep_for(6s);  // the last connections time out
  std::printf("\n### The remote's memory\n\n");
  std::printf("| when | VmRSS (KiB) | threads |\n|---|---|---|\n");
  std::printf("| idle, just started | %ld | %ld |\n", idleRss, idleThreads);
  std::printf("| 300 silent connections held open | %ld | %ld |\n", silentRss, silentThreads);
  std::printf("| idle after everything | %ld | %ld |\n", statusField(remote, "VmRSS:"), statusField(remote, "Threads:"));
  std::printf("| peak over the whole run (VmHWM) | %ld | |\n", statusField(remote, "VmHWM:"));
  std::printf("\npeak / idle VmRSS: %.2f\n", static_cast<double>(statusField(remote, "VmHWM:")) / static_cast<double>(idleRss));
  std::printf("\nPSS after one request, side by side: remote %ld KiB, tavo-amp-sim %ld KiB\n", remotePss, simPss);

  // --- presses behind one-byte connections --------------------------------
  // 64 clients each connect, send "G" and hold the connection 1 s, then
  // again; a press on a new connection meanwhile, 10 times.
  std::printf("\n### Presses while 64 one-byte connections come and go\n\n");
  {
    std::atomic<bool> done{false};
    std::vector<std::thread> holders;
    for (int c = 0; c < 64; ++c)
      holders.emplace_back([&done] {
        while (!done) {
          const Fd fd = connectTcp();
          if (fd.valid()) (void)::send(fd.get(), "G", 1, MSG_NOSIGNAL);
          for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
      });
    std::this_thread::sleep_for(500ms);
    std::vector<double> us;
    for (int i = 0; i < 10; ++i) {
      const std::int64_t t0 = nowUs();
      const Fd fd = connectTcp();
      if (fd.valid() && roundTrip(fd, viaRemote) == 204) us.push_back(static_cast<double>(nowUs() - t0));
      std::this_thread::sleep_for(100ms);
    }
    done = true;
    for (auto& t : holders) t.join();
    std::printf("| presses | answered 204 | p50 (us) | max (us) |\n|---|---|---|---|\n");
    std::printf("| 10 | %zu | %.0f | %.0f |\n", us.size(), percentile(us, 0.5), percentile(us, 1.0));
  }

  stop(remote);
  stop(sim);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
