#include "remote/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ending.hpp"
#include "common/system_error.hpp"

namespace tavo::remote {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; true when they came.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Why a request was cut short, for its answer.
struct Cut {
  bool headTooLarge = false;
  bool bodyTooLarge = false;
  bool timedOut = false;
  bool closeAfter = false;  // an error answer went out: the connection ends
};

// The connection being served on this thread, for the error handler, which
// httplib calls with the request and the answer only.
thread_local Cut* tCut = nullptr;

std::string addressText(const sockaddr_storage& a, socklen_t len, int& port) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> serv{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host.data(), host.size(), serv.data(),
                    serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  port = static_cast<int>(std::strtol(serv.data(), nullptr, 10));
  return host.data();
}

// One connection as httplib reads and writes it. Reads come from a buffer
// of 4 KiB (httplib reads the request line and headers a byte at a time);
// each request may take `headBytes` up to the blank line that ends its
// headers, then `bodyBytes`, within `requestTime` of its first byte.
struct Connection final : httplib::Stream {
  int fd;
  const ServerLimits& limits;
  Cut cut;
  std::array<char, 4096> buffer{};
  std::size_t begin = 0, end = 0;  // unread bytes in `buffer`
  bool inBody = false;
  int blankLine = 0;  // how much of "\r\n\r\n" the last bytes delivered were
  std::size_t taken = 0;  // bytes of the head or body delivered so far
  Clock::time_point deadline;

  Connection(int f, const ServerLimits& l) : fd(f), limits(l) {}

  // A new request begins: its budget and its deadline start afresh.
  void nextRequest() {
    cut = Cut{};
    inBody = false;
    blankLine = 0;
    taken = 0;
    deadline = Clock::now() + limits.requestTime;
  }

  [[nodiscard]] bool buffered() const { return begin < end; }

  bool is_readable() const override { return buffered() || waitFor(fd, POLLIN, deadline); }

  bool is_writable() const override { return waitFor(fd, POLLOUT, Clock::now() + limits.writeTime); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!buffered()) {
      if (!waitFor(fd, POLLIN, deadline)) {
        cut.timedOut = true;
        return -1;
      }
      ssize_t n = -1;
      do {
        n = ::recv(fd, buffer.data(), buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin = 0;
      end = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end - begin);
    if (!inBody) {
      // Up to the end of the headers at most, so the body's budget is its own.
      std::size_t i = 0;
      for (; i < n && !inBody; ++i) {
        const char c = buffer[begin + i];
        blankLine = (c == (blankLine % 2 == 0 ? '\r' : '\n')) ? blankLine + 1 : (c == '\r' ? 1 : 0);
        if (blankLine == 4) inBody = true;
      }
      n = i;
      if (taken + n > limits.headBytes) {
        cut.headTooLarge = true;
        return -1;
      }
      taken = inBody ? 0 : taken + n;
    } else {
      if (taken + n > limits.bodyBytes) {
        cut.bodyTooLarge = true;
        return -1;
      }
      taken += n;
    }
    std::memcpy(ptr, buffer.data() + begin, n);
    begin += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    const Clock::time_point until = Clock::now() + limits.writeTime;
    std::size_t done = 0;
    while (done < size) {
      if (!waitFor(fd, POLLOUT, until)) return -1;
      const ssize_t n = ::send(fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = addressText(a, len, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = addressText(a, len, port);
  }

  socket_t socket() const override { return fd; }
};

// The reason phrases of the answers this server gives.
const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// An answer httplib had no chance to write: the request line broke a
// bound, or did not come whole in time.
void answerDirectly(Connection& c, int status) {
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  c.write(text.data(), text.size());
}

// Ends a connection. When the client may still be sending (an answer that
// refused its request), the write side closes first and what arrives is
// read and dropped for a moment, so that the answer is not lost to a reset.
void finish(Connection& c, bool drain) {
  ::shutdown(c.fd, SHUT_WR);
  if (!drain) return;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
  std::size_t dropped = 0;
  std::array<char, 4096> sink{};
  while (dropped < 65536 && waitFor(c.fd, POLLIN, until)) {
    const ssize_t n = ::recv(c.fd, sink.data(), sink.size(), 0);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

// The accepted connections that wait for a worker.
struct Waiting {
  std::mutex mutex;
  std::condition_variable filled, drained;
  std::deque<Fd> fds;
};

// Waits for the next request on a kept-alive connection; gives up after
// `idleTime`, or within 0.1 s when another connection waits for a worker.
bool nextRequestArrives(Connection& c, Waiting& waiting, const ServerLimits& limits) {
  if (c.buffered()) return true;
  const Clock::time_point until = Clock::now() + limits.idleTime;
  while (Clock::now() < until) {
    if (waitFor(c.fd, POLLIN, std::min(until, Clock::now() + std::chrono::milliseconds(100)))) return true;
    const std::lock_guard lock(waiting.mutex);
    if (!waiting.fds.empty()) return false;
  }
  return false;
}

void serveConnection(int fd, Router& router, Waiting& waiting, const ServerLimits& limits) {
  Connection c(fd, limits);
  tCut = &c.cut;
  bool drain = false;
  for (unsigned count = 0; count < limits.requestsPerConnection; ++count) {
    if (count > 0 && !nextRequestArrives(c, waiting, limits)) break;
    c.nextRequest();
    bool closed = false;
    // While other connections wait for a worker, this answer ends the
    // connection (saying so: "Connection: close"), so that a busy client
    // takes its turn again behind them instead of keeping the worker.
    bool othersWait = false;
    {
      const std::lock_guard lock(waiting.mutex);
      othersWait = !waiting.fds.empty();
    }
    const bool last = count + 1 == limits.requestsPerConnection || othersWait;
    const bool ok = router.process_request(c, last, closed, nullptr);
    if (!ok && c.cut.headTooLarge) answerDirectly(c, 431);
    if (!ok && c.cut.timedOut && c.taken > 0) answerDirectly(c, 408);
    drain = c.cut.headTooLarge || c.cut.bodyTooLarge || c.cut.closeAfter;
    if (!ok || closed || c.cut.closeAfter || c.cut.timedOut) break;
  }
  tCut = nullptr;
  finish(c, drain);
}

void work(Router& router, Waiting& waiting, const ServerLimits& limits) {
  for (;;) {
    Fd fd;
    {
      std::unique_lock lock(waiting.mutex);
      waiting.filled.wait(lock, [&] { return !waiting.fds.empty(); });
      fd = std::move(waiting.fds.front());
      waiting.fds.pop_front();
    }
    waiting.drained.notify_one();
    serveConnection(fd.get(), router, waiting, limits);
  }
}

}  // namespace

Result<Listener> listenOn(std::string_view addrPort) {
  const bool byDefault = addrPort.empty();
  const std::string wanted = byDefault ? "[::]:9138" : std::string(addrPort);
  const std::size_t colon = wanted.rfind(':');
  if (colon == std::string::npos || colon + 1 == wanted.size())
    return Error{"--listen wants ADDR:PORT, got '" + wanted + "'"};
  std::string host = wanted.substr(0, colon);
  const std::string port = wanted.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto open = [&](const std::string& h, const std::string& text) -> Result<Listener> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(h.c_str(), port.c_str(), &hints, &found); rc != 0)
      return Error{"listen tcp " + text + ": " + ::gai_strerror(rc)};
    Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      ::freeaddrinfo(found);
      return Error{"listen tcp " + text + ": socket: " + systemReason(errno)};
    }
    const int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (found->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    const int rc = ::bind(fd.get(), found->ai_addr, found->ai_addrlen);
    const int err = errno;
    ::freeaddrinfo(found);
    if (rc != 0) return Error{"listen tcp " + text + ": bind: " + systemReason(err)};
    if (::listen(fd.get(), 16) != 0) return Error{"listen tcp " + text + ": listen: " + systemReason(errno)};
    return Listener{std::move(fd), text};
  };

  if (byDefault) {
    const Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid() && errno == EAFNOSUPPORT) return open("0.0.0.0", "0.0.0.0:9138");
  }
  return open(host, wanted);
}

void serve(const Listener& listener, Router& router, const ServerLimits& limits) {
  router.set_payload_max_length(limits.bodyBytes);
  router.set_keep_alive_max_count(limits.requestsPerConnection);
  router.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idleTime).count());
  router.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (tCut != nullptr) {
      if (tCut->bodyTooLarge) res.status = 413;
      if (tCut->headTooLarge) res.status = 431;
      if (tCut->timedOut) res.status = 408;
      tCut->closeAfter = true;
    }
    res.set_header("Connection", "close");
    if (res.body.empty()) res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n", "text/plain");
  });

  Waiting waiting;
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < limits.workers; ++i)
    workers.emplace_back(work, std::ref(router), std::ref(waiting), std::cref(limits));

  // New connections wait here, with no worker, until their first bytes
  // arrive; those that send nothing within `requestTime` are closed.
  struct Arriving {
    Fd fd;
    Clock::time_point deadline;
  };
  std::vector<Arriving> arriving;
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    for (const Arriving& a : arriving) {
      polled.push_back({a.fd.get(), POLLIN, 0});
      next = std::min(next, a.deadline);
    }
    if (arriving.size() < limits.arriving) polled.push_back({listener.fd.get(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), msUntil(next)) < 0 && errno != EINTR)
      fatal("poll: " + systemReason(errno));

    // Those with bytes (or an end) go to the workers, the silent ones after
    // their time are closed.
    const Clock::time_point now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < arriving.size(); ++i) {
      if (polled[i].revents != 0) {
        std::unique_lock lock(waiting.mutex);
        waiting.drained.wait(lock, [&] { return waiting.fds.size() < limits.waiting; });
        waiting.fds.push_back(std::move(arriving[i].fd));
        lock.unlock();
        waiting.filled.notify_one();
      } else if (now < arriving[i].deadline) {
        arriving[kept++] = std::move(arriving[i]);
      }
    }
    const bool listenerReady = arriving.size() < limits.arriving && (polled.back().revents & POLLIN) != 0;
    arriving.resize(kept);
    if (!listenerReady) continue;

    Fd fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // Out of descriptors or memory, or a connection reset while it
      // waited: none of these ends the server.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO && errno != EPERM && errno != EAGAIN)
        fatal("accept on " + listener.text + ": " + systemReason(errno));
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    arriving.push_back({std::move(fd), Clock::now() + limits.requestTime});
  }
}

}  // namespace tavo::remote
