#pragma once
// The amplifier's commands, written once: each one's name, its label, the
// OSC address that sends it and the code that reaches the amplifier. The
// service registers its addresses from this table, and the remote builds
// its list, its checks and its OSCQuery tree from it. Plain constant data:
// the service takes it in and stays on the standard library alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavo::vocabulary {

struct Command {
  std::string_view name;     // the address below the prefix, e.g. "vol/up"; the remote's API names it so
  std::string_view label;    // as a person reads it, e.g. "Volume up"
  std::string_view address;  // the OSC address sent, e.g. "/tavo/amp/vol/up"
  std::int32_t code;         // the code that reaches the amplifier
  bool codeArgument;         // sent through the code address, with the code as its `i` argument
};

inline constexpr std::string_view kPrefix = "/tavo/amp/";
// Sends the value of its first 32-bit integer argument: any code at all.
inline constexpr std::string_view kCodeAddress = "/tavo/amp/code";
inline constexpr std::int32_t kMaxCode = 4095;  // codes are 12 bits

// The thirteen addresses that each send one fixed code, in the service's
// registration order (a pattern that matches several sends them in this
// order), then the codes that only the code address reaches.
inline constexpr std::array<Command, 17> kCommands = {{
    {"input/tape", "Tape", "/tavo/amp/input/tape", 0x070, false},
    {"input/md", "MD", "/tavo/amp/input/md", 0x030, false},
    {"input/cd", "CD", "/tavo/amp/input/cd", 0x020, false},
    {"input/cdr", "CD-R", "/tavo/amp/input/cdr", 0x130, false},
    {"input/dvd", "DVD", "/tavo/amp/input/dvd", 0x120, false},
    {"input/hdd", "HDD", "/tavo/amp/input/hdd", 0x170, false},
    {"input/video", "Video", "/tavo/amp/input/video", 0x1A0, false},
    {"vol/up", "Volume up", "/tavo/amp/vol/up", 0x1A2, false},
    {"vol/down", "Volume down", "/tavo/amp/vol/down", 0x1A3, false},
    {"vol/mute", "Mute", "/tavo/amp/vol/mute", 0x1A4, false},
    {"vol/unmute", "Unmute", "/tavo/amp/vol/unmute", 0x1A5, false},
    {"power/on", "Power on", "/tavo/amp/power/on", 0x1AF, false},
    {"power/off", "Power off", "/tavo/amp/power/off", 0x1AE, false},
    {"dimmer/high", "Dimmer high", kCodeAddress, 0x2B0, true},
    {"dimmer/mid", "Dimmer mid", kCodeAddress, 0x2B1, true},
    {"dimmer/low", "Dimmer low", kCodeAddress, 0x2B2, true},
    {"test", "Test mode", kCodeAddress, 0x421, true},
}};

// How many commands have an address of their own.
inline constexpr std::size_t kFixedCount = [] {
  std::size_t n = 0;
  for (const Command& c : kCommands) n += c.codeArgument ? 0 : 1;
  return n;
}();

// The command named `name`, or none.
constexpr const Command* find(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// The code of the command named `name`; a name that is not in the table
// does not compile where a constant is wanted.
consteval std::int32_t codeOf(std::string_view name) {
  const Command* c = find(name);
  if (c == nullptr) throw "no such command";
  return c->code;
}

// The table keeps its own rules: an address of its own is the prefix and
// the name; every other command goes through the code address; every code
// fits in 12 bits; names are unique.
inline constexpr bool kTableIsConsistent = [] {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const Command& c = kCommands[i];
    if (c.code < 0 || c.code > kMaxCode || c.name.empty() || c.label.empty()) return false;
    if (c.codeArgument ? c.address != kCodeAddress
                       : c.address.substr(0, kPrefix.size()) != kPrefix || c.address.substr(kPrefix.size()) != c.name)
      return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kCommands[j].name == c.name) return false;
  }
  return true;
}();
static_assert(kTableIsConsistent);

}  // namespace tavo::vocabulary
