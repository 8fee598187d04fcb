#pragma once
// The checks a request passes before it presses anything: pure functions of
// its header values and body, so that the tests can try each case alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "remote/commands.hpp"

namespace tavo::remote {

// What POST /api/send asks for: a named command, or a free code.
struct FreeCode {
  std::int32_t code;
};
using Press = std::variant<const Command*, FreeCode>;

// Reads exactly {"command":"NAME"} or {"code":N}, with JSON white space
// between the tokens and nothing else: no other keys, no escapes, N a plain
// integer 0..4095. nlohmann-json's parser reads the syntax; a body that is
// not well formed JSON is "malformed" before anything in it is judged.
// Failures say what was wrong, for the 400 answer.
Result<Press> parseSendBody(std::string_view body);

// DNS rebinding: true when the Host header names this machine the way its
// users reach it (an IPv4 or [IPv6] literal, localhost, `hostname` or
// `hostname`.local), with or without a port. Letters compare without case.
bool hostAllowed(std::string_view host, std::string_view hostname);

// Cross-site requests: true when the Origin header names the same host and
// port as the Host header (http or https; the scheme's default port may be
// left out of either).
bool sameOrigin(std::string_view origin, std::string_view host);

// True for "application/json", with parameters or not, in any case.
bool isJson(std::string_view contentType);

}  // namespace tavo::remote
