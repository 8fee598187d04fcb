#pragma once
// The service's side of the amplifier's vocabulary: its remote-control codes
// by name and the rows the dispatcher matches, all taken from the one table
// of commands (vocabulary/commands.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "osc/packet.hpp"
#include "service/dispatcher.hpp"
#include "transmitter/ir.hpp"
#include "vocabulary/commands.hpp"

namespace tavo {

// The codes by the names the amplifier's makers give them.
inline constexpr std::int64_t AMP_Input_Tape = vocabulary::codeOf("input/tape");
inline constexpr std::int64_t AMP_Input_MD = vocabulary::codeOf("input/md");
inline constexpr std::int64_t AMP_Input_CD = vocabulary::codeOf("input/cd");
inline constexpr std::int64_t AMP_Input_CDR = vocabulary::codeOf("input/cdr");
inline constexpr std::int64_t AMP_Input_DVD = vocabulary::codeOf("input/dvd");
inline constexpr std::int64_t AMP_Input_HDD = vocabulary::codeOf("input/hdd");
inline constexpr std::int64_t AMP_Input_Video = vocabulary::codeOf("input/video");
inline constexpr std::int64_t AMP_Vol_up = vocabulary::codeOf("vol/up");
inline constexpr std::int64_t AMP_Vol_down = vocabulary::codeOf("vol/down");
inline constexpr std::int64_t AMP_Vol_mute = vocabulary::codeOf("vol/mute");
inline constexpr std::int64_t AMP_Vol_unmute = vocabulary::codeOf("vol/unmute");
inline constexpr std::int64_t AMP_On = vocabulary::codeOf("power/on");
inline constexpr std::int64_t AMP_Off = vocabulary::codeOf("power/off");
inline constexpr std::int64_t AMP_DimmerHi = vocabulary::codeOf("dimmer/high");
inline constexpr std::int64_t AMP_DimmerMid = vocabulary::codeOf("dimmer/mid");
inline constexpr std::int64_t AMP_DimmerLo = vocabulary::codeOf("dimmer/low");
inline constexpr std::int64_t Test_mode = vocabulary::codeOf("test");

struct NamedCode {
  std::string_view address;
  std::int64_t code;
};

// The thirteen addresses that each send one fixed code, in registration
// order: the commands of the table that have an address of their own.
inline constexpr std::array<NamedCode, vocabulary::kFixedCount> kNamedCodes = [] {
  std::array<NamedCode, vocabulary::kFixedCount> rows{};
  std::size_t n = 0;
  for (const vocabulary::Command& c : vocabulary::kCommands)
    if (!c.codeArgument) rows[n++] = {c.address, c.code};
  return rows;
}();
static_assert(kNamedCodes.size() == 13);

// Sends the value of its first 32-bit integer argument.
inline constexpr std::string_view kCodeAddress = vocabulary::kCodeAddress;

// The first argument of type 'i', widened with its sign; 0 when there is none.
// Every other type is passed over, 64-bit integers and floats included.
std::int64_t getOSCInt(const osc::Message& msg);

// Registers the fourteen command rows, each bound to `ir`.
void registerAmpCommands(Dispatcher& d, const IR& ir);

}  // namespace tavo
