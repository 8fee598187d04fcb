#pragma once
// What the remote can press: the commands of the one table
// (vocabulary/commands.hpp), each with the OSC message that presses it. The
// remote sends these and nothing else.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vocabulary/commands.hpp"

namespace tavo::remote {

using Command = vocabulary::Command;

// Every command, in the table's order.
std::span<const Command> commands();

// The command named `name`, or none.
const Command* findCommand(std::string_view name);

// The address a free code is sent through; its argument is the code.
inline constexpr std::string_view kCodeAddress = vocabulary::kCodeAddress;
inline constexpr std::int32_t kMaxCode = vocabulary::kMaxCode;

// GET /api/commands: [{"name":..,"label":..,"address":..,"code":..}, ...]
std::string commandsJson();

}  // namespace tavo::remote
