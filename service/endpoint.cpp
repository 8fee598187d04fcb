/*
 * Receives OSC datagrams over UDP and hands each decoded packet to the dispatcher, all on the
 * calling thread. runEndpoint binds, then serve loops over one reused buffer: a packet views that
 * buffer, so it must be dispatched before the next recv overwrites it. Failures travel up as Error
 * values, and runEndpoint turns them into the end of the process.
 */
#include "service/endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/system_error.hpp"
#include "common/ending.hpp"

namespace tavo {
namespace {

// The system's reason as network failures print it: "address already in use".
std::string reason(int err) {
  std::string text = systemReason(err);
  // The cast keeps tolower defined for bytes that are negative as plain char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error listenFailure(std::string_view call, int err) {
  return Error{"listen udp " + std::string(kListenAddress) + ": " + std::string(call) + ": " + reason(err)};
}

}  // namespace

Result<Fd> bindEndpoint(std::uint16_t port) {
  Fd six(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (six.valid()) {
    int off = 0;
    // Set explicitly, since a system may default to IPv6 only, which would shut IPv4 senders out.
    if (::setsockopt(six.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      if (::bind(six.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return listenFailure("bind", errno);
      return six;
    }
    six.reset();  // no IPv4-mapped addresses here: IPv4 alone
  } else if (errno != EAFNOSUPPORT) {
    // Only a missing address family falls back to IPv4; running out of descriptors, say, is
    // returned.
    return listenFailure("socket", errno);
  }
  Fd four(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!four.valid()) return listenFailure("socket", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(four.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return listenFailure("bind", errno);
  return four;
}

bool isTemporary(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT;
}

Error serve(const Fd& socket, Dispatcher& d) {
  using std::chrono::milliseconds;
  constexpr milliseconds kFirstDelay{5}, kMaxDelay{1000};
  // Not zero-filled: its pages become resident only as datagrams fill them.
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kMaxDatagram);
  milliseconds delay = kFirstDelay;
  for (;;) {
    const ssize_t n = ::recv(socket.get(), buffer.get(), kMaxDatagram, 0);
    if (n < 0) {
      const int err = errno;
      if (!isTemporary(err)) return Error{"read udp " + std::string(kListenAddress) + ": " + reason(err)};
      std::this_thread::sleep_for(delay);
      // Successive failures wait 5, 10, 20 and so on to 640 ms, then 1000 ms each time.
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    auto decoded = osc::decode(osc::Bytes(buffer.get(), static_cast<std::size_t>(n)));
    if (!decoded) return decoded.error();
    delay = kFirstDelay;
    // Decoding can succeed without yielding a packet; then there is nothing to dispatch.
    if (decoded.value()) dispatch(d, *decoded.value());
  }
}

void runEndpoint(Dispatcher& d) {
  Result<Fd> socket = bindEndpoint();
  if (!socket) fatal("error: " + socket.error().text);
  const Error failure = serve(socket.value(), d);
  // fatal does not return, so no destructor would close the socket.
  socket.value().reset();
  fatal("error: " + failure.text);
}

}  // namespace tavo
