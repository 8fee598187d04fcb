#include "remote/commands.hpp"

#include <array>

namespace tavo::remote {
namespace {

// The thirteen addresses of the service that each send one fixed code, then
// the codes that only the code address reaches. The halt address is not
// here: a web page must not be able to stop the service.
constexpr std::array<Command, 17> kCommands = {{
    {"power/on", "Power on", "/tavo/amp/power/on", 0x1AF, false},
    {"power/off", "Power off", "/tavo/amp/power/off", 0x1AE, false},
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
    {"dimmer/high", "Dimmer high", kCodeAddress, 0x2B0, true},
    {"dimmer/mid", "Dimmer mid", kCodeAddress, 0x2B1, true},
    {"dimmer/low", "Dimmer low", kCodeAddress, 0x2B2, true},
    {"test", "Test mode", kCodeAddress, 0x421, true},
}};

// The names, labels and addresses above need no escaping in JSON.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

std::string commandsJson() {
  std::string out = "[";
  for (const Command& c : kCommands) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    appendString(out, c.name);
    out += ",\"label\":";
    appendString(out, c.label);
    out += ",\"address\":";
    appendString(out, c.address);
    out += ",\"code\":";
    out += std::to_string(c.code);
    out += '}';
  }
  out += "]\n";
  return out;
}

}  // namespace tavo::remote
