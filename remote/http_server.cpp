#include "remote/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Asio in Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <list>
#include <mutex>
#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/ending.hpp"
#include "common/system_error.hpp"

namespace tavo::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

bool sameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// What every connection shares: the limits, the handler of its listener,
// and how many connections are open.
struct Session;
struct Shared {
  explicit Shared(const ServerLimits& l) : limits(l) {}
  const ServerLimits& limits;
  std::atomic<unsigned> open{0};
  // The connections waiting for a request's first byte, oldest first: when
  // every place is taken, a new connection takes the place of the oldest
  // of these, so that silent connections cannot keep everyone out.
  std::mutex mutex;
  std::list<std::weak_ptr<Session>> idle;

  std::shared_ptr<Session> takeOldestIdle();
};

// One connection, from its accept to its close. Its socket and its timer
// run on one strand, so its handlers never run at once. Each phase (waiting
// for a request, reading it, writing its answer, draining after a refusal)
// has a deadline on the timer; a deadline that fires after its phase ended
// is recognised by the phase's number and does nothing. Each step starts
// the next as an asynchronous operation and returns at once: clang-tidy
// reads the handlers as a recursive call chain, but no call waits for
// another and the stack never grows.
struct Session : std::enable_shared_from_this<Session> {
  tcp::socket socket;
  asio::steady_timer timer;
  const Handler& handler;
  Shared& shared;
  beast::flat_buffer buffer;  // read, not yet parsed: `headBytes` at most
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> answer;
  unsigned phase = 0;
  unsigned served = 0;
  bool timedOut = false;
  Clock::time_point firstByte;
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
  std::list<std::weak_ptr<Session>>::iterator place;  // in shared.idle, while `listed`
  bool listed = false;  // guarded by shared.mutex

  Session(tcp::socket s, const Handler& h, Shared& sh)
      : socket(std::move(s)), timer(socket.get_executor()), handler(h), shared(sh),
        buffer(sh.limits.headBytes) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    unlist();
    --shared.open;
  }

  void list() {
    const std::lock_guard lock(shared.mutex);
    place = shared.idle.insert(shared.idle.end(), weak_from_this());
    listed = true;
  }

  void unlist() {
    const std::lock_guard lock(shared.mutex);
    if (listed) shared.idle.erase(place);
    listed = false;
  }

  // Starts a deadline for the current phase: at `until` the socket's
  // pending operations are cancelled and `timedOut` tells why.
  void deadline(Clock::time_point until) {
    const unsigned mine = ++phase;
    timedOut = false;
    timer.expires_at(until);
    timer.async_wait([self = shared_from_this(), mine](error_code ec) {
      if (ec || self->phase != mine) return;
      self->timedOut = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  void endPhase() {
    ++phase;
    timer.cancel();
  }

  // Waits for the next request's first byte (bytes already read count at
  // once); a connection that sends nothing within `idleTime` is closed
  // without an answer.
  void nextRequest() {  // NOLINT(misc-no-recursion): see above
    if (buffer.size() > 0) return readRequest(Clock::now());
    // A read, not a wait for readability: Asio 1.74 may end such a wait at
    // once, before any byte has come.
    deadline(Clock::now() + shared.limits.idleTime);
    list();
    socket.async_read_some(buffer.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->unlist();
      self->endPhase();
      if (ec) return self->close();
      self->buffer.commit(n);
      self->readRequest(Clock::now());
    });
  }

  // Reads one request, all of it within `requestTime` of its first byte.
  void readRequest(Clock::time_point first) {  // NOLINT(misc-no-recursion): see above
    firstByte = first;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(shared.limits.headBytes));
    parser->body_limit(shared.limits.bodyBytes);
    deadline(firstByte + shared.limits.requestTime);
    // The head first: Beast holds to `header_limit` only the part of a head
    // it has not yet taken apart, so a head of many short lines can pass it
    // (up to about twice the limit); the bytes it took count here.
    http::async_read_header(socket, buffer, *parser, [self = shared_from_this()](error_code ec, std::size_t head) {  // NOLINT(misc-no-recursion): see above
      if (!ec && !self->timedOut && head > self->shared.limits.headBytes) {
        self->endPhase();
        return self->refuse(http::status::request_header_fields_too_large);
      }
      if (ec || self->timedOut) {
        const bool late = self->timedOut;
        self->endPhase();
        return self->onRequest(ec, late);
      }
      self->readBody();
    });
  }

  void readBody() {  // NOLINT(misc-no-recursion): see above
    http::async_read(socket, buffer, *parser, [self = shared_from_this()](error_code ec, std::size_t) {  // NOLINT(misc-no-recursion): see above
      const bool late = self->timedOut;
      self->endPhase();
      self->onRequest(ec, late);
    });
  }

  void onRequest(error_code ec, bool late) {  // NOLINT(misc-no-recursion): see above
    if (late) return refuse(http::status::request_timeout);
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
      return close();
    if (ec) return refuse(http::status::bad_request);

    const http::request<http::string_body>& message = parser->get();
    Request req;
    req.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& field : message) req.headers.emplace_back(field.name_string(), field.value());
    req.body = message.body();
    req.firstByte = firstByte;
    const Response res = handler(req);
    const bool keep = message.keep_alive() && res.status < 400 && served + 1 < shared.limits.requestsPerConnection;
    reply(res, message.method() == http::verb::head, keep, message.version() < 11);
  }

  // An answer to a request that broke a bound or could not be read.
  void refuse(http::status status) {  // NOLINT(misc-no-recursion): see above
    Response res;
    res.status = static_cast<int>(status);
    res.set("Content-Type", "text/plain");
    res.body = std::to_string(res.status) + " " + std::string(http::obsolete_reason(status)) + "\n";
    reply(res, false, false, false);
  }

  void reply(const Response& res, bool headOnly, bool keep, bool http10) {  // NOLINT(misc-no-recursion): see above
    answer = {};
    answer.version(11);
    answer.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) answer.insert(name, value);
    if (!keep) answer.set(http::field::connection, "close");
    else if (http10) answer.set(http::field::connection, "keep-alive");
    answer.content_length(res.body.size());
    if (!headOnly) answer.body() = res.body;
    deadline(Clock::now() + shared.limits.writeTime);
    const bool refused = res.status >= 400;
    http::async_write(socket, answer, [self = shared_from_this(), keep, refused](error_code ec, std::size_t) {  // NOLINT(misc-no-recursion): see above
      self->endPhase();
      if (ec) return self->close();
      ++self->served;
      if (keep) return self->nextRequest();
      if (refused) return self->drain();
      self->close();
    });
  }

  // After a refusal the client may still be sending: the write side closes
  // first and what arrives is read and dropped for a moment (64 KiB, 0.5 s
  // at most), so that the answer is not lost to a reset.
  void drain() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    drained = 0;
    deadline(Clock::now() + std::chrono::milliseconds(500));
    dropMore();
  }

  void dropMore() {
    socket.async_read_some(asio::buffer(sink), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained += n;
      if (ec || self->drained >= 65536) {
        self->endPhase();
        return self->close();
      }
      self->dropMore();
    });
  }

  void close() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

std::shared_ptr<Session> Shared::takeOldestIdle() {
  const std::lock_guard lock(mutex);
  while (!idle.empty()) {
    std::shared_ptr<Session> s = idle.front().lock();
    idle.pop_front();
    if (s) {
      s->listed = false;
      return s;
    }
  }
  return nullptr;
}

// The answer to a connection that finds every place taken by connections
// with a request under way.
std::string busyAnswer() {
  http::response<http::string_body> res{http::status::service_unavailable, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::retry_after, "1");
  res.set(http::field::connection, "close");
  res.body() = "{\"error\":\"the remote is busy: every connection has a request under way\"}\n";
  res.prepare_payload();
  std::ostringstream text;
  text << res;
  return text.str();
}

// One listening socket: accepts until the process ends.
struct Acceptor {
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  const Handler& handler;
  Shared& shared;
  std::string text;

  void next() {
    acceptor.async_accept(asio::make_strand(acceptor.get_executor()), [this](error_code ec, tcp::socket s) {
      if (ec) return failed(ec);
      error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<Session> oldest;
      if (shared.open.load() >= shared.limits.connections) oldest = shared.takeOldestIdle();
      if (oldest) {
        // Full, with silent connections: the oldest of them ends.
        asio::post(oldest->socket.get_executor(), [oldest] { oldest->close(); });
      }
      if (shared.open.load() >= shared.limits.connections && !oldest) {
        // Full, every connection with a request under way: a short answer
        // and the end, rather than a wait in the kernel's queue that no
        // deadline covers.
        static const std::string kBusy = busyAnswer();
        s.non_blocking(true, ignored);
        s.write_some(asio::buffer(kBusy), ignored);
        s.shutdown(tcp::socket::shutdown_both, ignored);
      } else {
        ++shared.open;
        std::make_shared<Session>(std::move(s), handler, shared)->nextRequest();
      }
      next();
    });
  }

  // Out of descriptors or memory, or a connection reset while it waited:
  // none of these ends the server.
  void failed(error_code ec) {
    const int e = ec.value();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      pause.expires_after(std::chrono::milliseconds(50));
      pause.async_wait([this](error_code) { next(); });
      return;
    }
    if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == EAGAIN) return next();
    fatal("accept on " + text + ": " + systemReason(e));
  }
};

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (sameName(h.first, name)) return true;
  return false;
}

Result<Listener> listenOn(std::string_view addrPort, std::string_view fallback, std::string_view option) {
  const bool byDefault = addrPort.empty();
  const std::string wanted(byDefault ? fallback : addrPort);
  const std::size_t colon = wanted.rfind(':');
  if (colon == std::string::npos || colon + 1 == wanted.size())
    return Error{std::string(option) + " wants ADDR:PORT, got '" + wanted + "'"};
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
    if (::listen(fd.get(), 64) != 0) return Error{"listen tcp " + text + ": listen: " + systemReason(errno)};
    return Listener{std::move(fd), text};
  };

  if (byDefault) {
    const Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid() && errno == EAFNOSUPPORT) return open("0.0.0.0", "0.0.0.0:" + port);
  }
  return open(host, wanted);
}

void serve(const std::vector<Site>& sites, const ServerLimits& limits) {
  asio::io_context io(static_cast<int>(limits.threads));
  Shared shared(limits);
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  for (const Site& site : sites) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(site.listener.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const tcp protocol = a.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    error_code ec;
    tcp::acceptor acceptor(io);
    acceptor.assign(protocol, ::dup(site.listener.fd.get()), ec);
    if (ec) fatal("listen tcp " + site.listener.text + ": " + ec.message());
    acceptors.push_back(std::unique_ptr<Acceptor>(
        new Acceptor{std::move(acceptor), asio::steady_timer(io), site.handler, shared, site.listener.text}));
    acceptors.back()->next();
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < limits.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  fatal("the HTTP server stopped");
}

}  // namespace tavo::remote
