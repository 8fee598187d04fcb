#pragma once
// What the remote can press: each command by its name, with the OSC message
// that presses it. The remote sends these and nothing else.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavo::remote {

struct Command {
  std::string_view name;     // as the API names it, e.g. "vol/up"
  std::string_view label;    // as a person reads it, e.g. "Volume up"
  std::string_view address;  // the OSC address sent
  std::int32_t code;         // the code that reaches the amplifier
  bool codeArgument;         // sent through the code address, with the code as its argument
};

// Every command, in the order the page shows them.
std::span<const Command> commands();

// The command named `name`, or none.
const Command* findCommand(std::string_view name);

// The address a free code is sent through; its argument is the code.
inline constexpr std::string_view kCodeAddress = "/tavo/amp/code";
inline constexpr std::int32_t kMaxCode = 4095;  // codes are 12 bits

// GET /api/commands: [{"name":..,"label":..,"address":..,"code":..}, ...]
std::string commandsJson();

}  // namespace tavo::remote
