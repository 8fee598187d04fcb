// tavo-oscsend: sends one OSC 1.0 datagram over UDP and exits, for the kernel
// test's guest (its busybox has no UDP sender) and for trying the service by
// hand.
//
//   tavo-oscsend HOST PORT ADDRESS [TYPES ARG...]
//   tavo-oscsend HOST PORT --bundle ELEMENT...   ELEMENT: ADDRESS [TYPES ARG...]
//   tavo-oscsend HOST PORT --bundle-in MS ELEMENT...
//   tavo-oscsend HOST PORT --raw HEX
//
// HOST is a numeric IPv4 or IPv6 address or "localhost" (no name lookups, so
// the tool links statically). TYPES is one word of type tags, one ARG each
// for i h f d s b t (b: the blob's bytes in hex; t: the raw 64-bit time tag),
// none for T F N. After an ADDRESS, a word that starts with '/' is the next
// element's address, anything else is its TYPES. A --bundle's time tag is
// "immediately", a --bundle-in's lies MS milliseconds after the system
// clock's now. --raw sends the bytes as given (a malformed datagram, say).
// Exit status: 0 sent, 1 send failure, 2 usage error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "osc/timetag.hpp"
#include "tests/support/osc_encode.hpp"

namespace {

using tavo::osc::Datagram;
using tavo::osc::MessageBuilder;

constexpr const char* kUsage =
    "usage: tavo-oscsend HOST PORT ADDRESS [TYPES ARG...]\n"
    "       tavo-oscsend HOST PORT --bundle ADDRESS [TYPES ARG...] [ADDRESS [TYPES ARG...]]...\n"
    "       tavo-oscsend HOST PORT --bundle-in MS ADDRESS [TYPES ARG...]...\n"
    "       tavo-oscsend HOST PORT --raw HEX\n"
    "types: i h f d s b(hex) t(raw time tag) take one ARG each; T F N take none\n";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "tavo-oscsend: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

template <class T>
T integer(std::string_view s) {
  T v{};
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) usage("not an integer: " + std::string(s));
  return v;
}

double real(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || errno != 0) usage("not a number: " + s);
  return v;
}

std::vector<std::byte> hex(std::string_view s) {
  if (s.size() % 2 != 0) usage("odd number of hex digits: " + std::string(s));
  std::vector<std::byte> out;
  for (std::size_t k = 0; k < s.size(); k += 2) {
    out.push_back(static_cast<std::byte>(integer<unsigned>("0x" + std::string(s.substr(k, 2)))));
  }
  return out;
}

// Builds one message from args[at...]; leaves `at` past its last word.
Datagram message(std::span<char*> args, std::size_t& at) {
  MessageBuilder m(args[at++]);
  if (at < args.size() && args[at][0] != '/') {
    std::string_view types = args[at++];
    for (char t : types) {
      if (t == 'T') { m.T(); continue; }
      if (t == 'F') { m.F(); continue; }
      if (t == 'N') { m.N(); continue; }
      if (at >= args.size()) usage(std::string("missing argument for type '") + t + "'");
      const std::string arg = args[at++];
      switch (t) {
        case 'i': m.i(integer<std::int32_t>(arg)); break;
        case 'h': m.h(integer<std::int64_t>(arg)); break;
        case 'f': m.f(static_cast<float>(real(arg))); break;
        case 'd': m.d(real(arg)); break;
        case 's': m.s(arg); break;
        case 'b': { auto bytes = hex(arg); m.b(bytes); break; }
        case 't': m.t(tavo::osc::TimeTag{integer<std::uint64_t>(arg)}); break;
        default: usage(std::string("unknown type '") + t + "'");
      }
    }
  }
  return m.bytes();
}

std::optional<sockaddr_storage> endpoint(std::string host, const std::string& port, socklen_t& len) {
  if (host == "localhost") host = "127.0.0.1";
  const auto p = integer<std::uint16_t>(port);
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(p);
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(p);
    len = sizeof(sockaddr_in6);
    return ss;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 4) usage("too few arguments");
  socklen_t len = 0;
  auto to = endpoint(args[1], args[2], len);
  if (!to) usage(std::string("not a numeric address: ") + args[1]);

  std::size_t at = 3;
  Datagram datagram;
  const std::string_view mode = args[at];
  if (mode == "--raw") {
    if (args.size() != 5) usage("--raw takes one word of hex digits");
    datagram = hex(args[4]);
  } else if (mode == "--bundle" || mode == "--bundle-in") {
    ++at;
    tavo::osc::TimeTag time{1};
    if (mode == "--bundle-in") {
      if (at >= args.size()) usage("--bundle-in needs MS");
      const auto ms = std::chrono::milliseconds(integer<std::int64_t>(args[at++]));
      time = tavo::osc::fromSystemTime(std::chrono::system_clock::now() + ms);
    }
    std::vector<Datagram> elements;
    while (at < args.size()) {
      if (args[at][0] != '/') usage(std::string("not an address: ") + args[at]);
      elements.push_back(message(args, at));
    }
    if (elements.empty()) usage("a bundle needs at least one element");
    datagram = tavo::osc::bundle(time, std::span<const Datagram>(elements));
  } else {
    if (args[at][0] != '/') usage(std::string("not an address: ") + args[at]);
    datagram = message(args, at);
    if (at != args.size()) usage(std::string("unexpected argument: ") + args[at]);
  }

  const int fd = socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "tavo-oscsend: socket: %s\n", std::strerror(errno));
    return 1;
  }
  const auto sent = sendto(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&*to), len);
  const int err = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(datagram.size())) {
    std::fprintf(stderr, "tavo-oscsend: send to %s port %s: %s\n", args[1], args[2],
                 sent < 0 ? std::strerror(err) : "short send");
    return 1;
  }
  return 0;
}
