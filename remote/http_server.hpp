#pragma once
// The remote's HTTP server: cpp-httplib reads each request and writes each
// answer, and this file keeps every connection within fixed bounds. It has
// its own listening socket, accept loop and fixed set of worker threads, and
// hands httplib each connection through a Stream that enforces a byte
// budget and a deadline per request. (Debian builds httplib as a shared
// library, so its compile-time limits cannot be changed here, and it puts
// no bound on the number of header lines.)

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tavo::remote {

struct ServerLimits {
  unsigned workers = 4;    // connections served at once, one thread each
  unsigned arriving = 64;  // accepted connections whose first request has
                           // not begun; they wait without a worker, and
                           // accepting pauses while that many wait
  unsigned waiting = 32;   // connections with a request, waiting for a worker
  std::size_t headBytes = 8192;  // request line and headers: 431 above
  std::size_t bodyBytes = 1024;  // body: 413 above
  std::chrono::milliseconds requestTime{5000};  // a request's first byte to its last: 408 after;
                                                // also the wait for a first request
  std::chrono::milliseconds writeTime{5000};    // writing one answer
  std::chrono::milliseconds idleTime{5000};     // a kept-alive connection waiting for its next request
  unsigned requestsPerConnection = 100;
};

// httplib's router, with its request processing reachable: this server
// feeds it the connections it accepts itself. Routes and checks are set on
// it as on any httplib::Server.
struct Router : httplib::Server {
  using httplib::Server::process_request;
};

struct Listener {
  Fd fd;
  std::string text;  // "[::]:9138", for messages
};

// A TCP socket listening on "ADDR:PORT" (numeric; "[v6]:PORT" for IPv6).
// An empty `addrPort` is the default: [::]:9138 taking IPv4 as well, or
// 0.0.0.0:9138 where the system has no IPv6.
Result<Listener> listenOn(std::string_view addrPort);

// Serves connections from `listener` with `router` until the process ends.
// Sets the router's limits and error handler (every error answer closes its
// connection) first.
[[noreturn]] void serve(const Listener& listener, Router& router, const ServerLimits& limits);

}  // namespace tavo::remote
