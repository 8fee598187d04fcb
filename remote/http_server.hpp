#pragma once
// The remote's HTTP server, on Boost.Beast: Beast's parser reads each
// request within the limits below (the head's bytes, then the body's bytes
// alone, chunked or not) and writes each answer; this file holds the
// connections (Asio, a few threads) and their deadlines. Only
// http_server.cpp includes Beast; the handlers see plain records.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace tavo::remote {

struct ServerLimits {
  unsigned threads = 4;            // answers prepared at once (a press waits up to 50 ms)
  unsigned connections = 128;      // open at once; past it a new one takes the place of the
                                   // oldest still silent, or else is answered 503 and closed
  std::size_t headBytes = 8192;    // request line and headers: 431 above
  std::size_t bodyBytes = 1024;    // the body's own bytes (not its chunk framing): 413 above
  std::chrono::milliseconds requestTime{5000};  // a request's first byte to its last: 408 after
  std::chrono::milliseconds idleTime{5000};     // a connection waiting for a request's first byte
  std::chrono::milliseconds writeTime{5000};    // writing one answer
  unsigned requestsPerConnection = 100;
};

using Clock = std::chrono::steady_clock;

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string path;    // the target up to its '?'
  std::string query;   // after the '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Clock::time_point firstByte;  // when the request's first byte arrived

  // The first header named `name` (any case); empty when there is none.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Length and Connection
  std::string body;

  void set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// Answers one whole request. Every answer of 400 or above ends its
// connection; to a HEAD request the server sends the head alone.
using Handler = std::function<Response(const Request&)>;

struct Listener {
  Fd fd;
  std::string text;  // "[::]:9138", for messages
};

// A TCP socket listening on "ADDR:PORT" (numeric; "[v6]:PORT" for IPv6).
// An empty `addrPort` is `fallback` ("[::]:9138"), taking IPv4 as well, or
// the same port on 0.0.0.0 where the system has no IPv6. `option` names the
// option in messages ("--listen").
Result<Listener> listenOn(std::string_view addrPort, std::string_view fallback = "[::]:9138",
                          std::string_view option = "--listen");

struct Site {
  Listener listener;
  Handler handler;
};

// Serves every site's connections until the process ends, all within the
// same limits. `sites` must live as long (the handlers are called there).
[[noreturn]] void serve(const std::vector<Site>& sites, const ServerLimits& limits);

}  // namespace tavo::remote
