#pragma once
// The remote's side of OSC: it only sends, one datagram per press, to the
// service's UDP port.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavo::remote {

// An OSC 1.0 message: the address and either no argument (type tags ",")
// or one 32-bit integer (",i").
std::string oscMessage(std::string_view address, std::optional<std::int32_t> argument = std::nullopt);

// Where the service listens.
struct OscTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // as given, for messages
  // How long a send waits for the service's host to refuse it (see send()).
  std::chrono::milliseconds refusalWait{0};
};

// Resolves "HOST:PORT" ("[v6]:PORT" for an IPv6 literal).
Result<OscTarget> parseOscTarget(std::string_view hostPort);

enum class SendOutcome {
  Sent,         // left this machine's stack and nothing refused it
  NotListening, // the service's host answered "port unreachable"
  Failed,       // the socket could not send (see `reason`)
};

struct SendResult {
  SendOutcome outcome;
  std::string reason;  // the system's text for a failure
};

// Sends one datagram to `target` and learns whether the service refused it.
SendResult send(const OscTarget& target, std::string_view datagram);

// A datagram the service drops unread (its first byte is neither '/' nor
// '#'): sent as a press is, it tells whether the service listens without
// moving the line.
inline constexpr std::string_view kProbe = "?";

}  // namespace tavo::remote
