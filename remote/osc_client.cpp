#include "remote/osc_client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "common/fd.hpp"
#include "common/system_error.hpp"

namespace tavo::remote {
namespace {

void appendPadded(std::string& out, std::string_view s) {
  out += s;
  out.append(4 - s.size() % 4, '\0');  // the terminating zero, then to a multiple of 4
}

bool isLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
  return IN6_IS_ADDR_LOOPBACK(&a6.sin6_addr) ||
         (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr) && a6.sin6_addr.s6_addr[12] == 127);
}

}  // namespace

std::string oscMessage(std::string_view address, std::optional<std::int32_t> argument) {
  std::string out;
  appendPadded(out, address);
  appendPadded(out, argument ? ",i" : ",");
  if (argument) {
    const auto v = static_cast<std::uint32_t>(*argument);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  return out;
}

Result<OscTarget> parseOscTarget(std::string_view hostPort) {
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == hostPort.size())
    return Error{"--osc wants HOST:PORT, got '" + std::string(hostPort) + "'"};
  std::string host(hostPort.substr(0, colon));
  const std::string port(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Error{"--osc " + std::string(hostPort) + ": " + ::gai_strerror(rc)};
  OscTarget t;
  std::memcpy(&t.addr, found->ai_addr, found->ai_addrlen);
  t.len = found->ai_addrlen;
  ::freeaddrinfo(found);
  t.text = std::string(hostPort);
  // The service's own host answers at once; another host needs a round trip.
  t.refusalWait = isLoopback(t.addr) ? std::chrono::milliseconds(10) : std::chrono::milliseconds(50);
  return t;
}

// How a refusal is learnt for this very send. UDP reports nothing at send
// time; a host with no socket on the port answers with ICMP port
// unreachable, and the kernel records that on the socket the datagram came
// from, as a pending ECONNREFUSED, but only when the socket is connected.
// So each send gets a connected socket of its own: a refusal on it can only
// be this datagram's, whatever other presses run beside it, and no stale
// error from an earlier send is left to misread. After the send, poll()
// waits for POLLERR (reported without asking for it) at most `refusalWait`:
// on loopback the answer is normally there before send() returns, since the
// kernel handles the ICMP on the way out (poll() then returns at once), and
// the 10 ms cover a busy machine that leaves that work to its softirq
// thread; SO_ERROR then names the error and clears it. No error by then
// counts as sent: a press that reaches the service is answered 10 ms late,
// long before its frame (50 ms or more) has ended. Linux limits ICMP errors to
// 1000 a second overall, so past that rate a refusal may go unseen.
SendResult send(const OscTarget& target, std::string_view datagram) {
  Fd sock(::socket(target.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return {SendOutcome::Failed, "socket: " + systemReason(errno)};
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target.addr), target.len) != 0)
    return {SendOutcome::Failed, "connect " + target.text + ": " + systemReason(errno)};
  if (::send(sock.get(), datagram.data(), datagram.size(), 0) < 0) {
    const int err = errno;
    if (err == ECONNREFUSED) return {SendOutcome::NotListening, systemReason(err)};
    return {SendOutcome::Failed, "send to " + target.text + ": " + systemReason(err)};
  }
  pollfd p{sock.get(), 0, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(target.refusalWait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready > 0 && (p.revents & POLLERR) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == ECONNREFUSED) return {SendOutcome::NotListening, systemReason(err)};
    if (err != 0) return {SendOutcome::Failed, "send to " + target.text + ": " + systemReason(err)};
  }
  return {SendOutcome::Sent, {}};
}

}  // namespace tavo::remote
