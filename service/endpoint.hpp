#pragma once
// The OSC endpoint: one UDP socket on every local address, receiving only.

#include <cstdint>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "service/dispatcher.hpp"

namespace tavo {

inline constexpr std::string_view kListenAddress = "0.0.0.0:9137";
inline constexpr std::uint16_t kListenPort = 9137;
inline constexpr std::size_t kMaxDatagram = 65'535;

// One dual-stack IPv6 socket on [::]:port that takes IPv4 datagrams too, or
// an IPv4 socket on 0.0.0.0:port where the system has no IPv6. A failure
// reads like "listen udp 0.0.0.0:9137: bind: address already in use".
Result<Fd> bindEndpoint(std::uint16_t port = kListenPort);

// True for receive failures that are retried after a back-off.
bool isTemporary(int err);

// Receives, decodes and dispatches datagrams until a receive failure that is
// not temporary or a datagram that does not decode; returns that failure.
Error serve(const Fd& socket, Dispatcher& d);

// The endpoint task: binds, serves, and ends the process with the fatal log
// line "error: " and the failure's text.
[[noreturn]] void runEndpoint(Dispatcher& d);

}  // namespace tavo
