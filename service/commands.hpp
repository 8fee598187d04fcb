#pragma once
// The amplifier's vocabulary: its remote-control codes by name, and the OSC
// addresses that send them.

#include <array>
#include <cstdint>
#include <string_view>

#include "osc/packet.hpp"
#include "service/dispatcher.hpp"
#include "transmitter/ir.hpp"

namespace tavo {

inline constexpr std::int64_t AMP_Input_Tape = 0x070;
inline constexpr std::int64_t AMP_Input_MD = 0x030;
inline constexpr std::int64_t AMP_Input_CD = 0x020;
inline constexpr std::int64_t AMP_Input_CDR = 0x130;
inline constexpr std::int64_t AMP_Input_DVD = 0x120;
inline constexpr std::int64_t AMP_Input_HDD = 0x170;
inline constexpr std::int64_t AMP_Input_Video = 0x1A0;
inline constexpr std::int64_t AMP_Vol_up = 0x1A2;
inline constexpr std::int64_t AMP_Vol_down = 0x1A3;
inline constexpr std::int64_t AMP_Vol_mute = 0x1A4;
inline constexpr std::int64_t AMP_Vol_unmute = 0x1A5;
inline constexpr std::int64_t AMP_On = 0x1AF;
inline constexpr std::int64_t AMP_Off = 0x1AE;
inline constexpr std::int64_t AMP_DimmerHi = 0x2B0;
inline constexpr std::int64_t AMP_DimmerMid = 0x2B1;
inline constexpr std::int64_t AMP_DimmerLo = 0x2B2;
inline constexpr std::int64_t Test_mode = 0x421;

struct NamedCode {
  std::string_view address;
  std::int64_t code;
};

// The thirteen addresses that each send one fixed code, in registration order.
inline constexpr std::array<NamedCode, 13> kNamedCodes = {{
    {"/tavo/amp/input/tape", AMP_Input_Tape},
    {"/tavo/amp/input/md", AMP_Input_MD},
    {"/tavo/amp/input/cd", AMP_Input_CD},
    {"/tavo/amp/input/cdr", AMP_Input_CDR},
    {"/tavo/amp/input/dvd", AMP_Input_DVD},
    {"/tavo/amp/input/hdd", AMP_Input_HDD},
    {"/tavo/amp/input/video", AMP_Input_Video},
    {"/tavo/amp/vol/up", AMP_Vol_up},
    {"/tavo/amp/vol/down", AMP_Vol_down},
    {"/tavo/amp/vol/mute", AMP_Vol_mute},
    {"/tavo/amp/vol/unmute", AMP_Vol_unmute},
    {"/tavo/amp/power/on", AMP_On},
    {"/tavo/amp/power/off", AMP_Off},
}};

// Sends the value of its first 32-bit integer argument.
inline constexpr std::string_view kCodeAddress = "/tavo/amp/code";

// The first argument of type 'i', widened with its sign; 0 when there is none.
// Every other type is passed over, 64-bit integers and floats included.
std::int64_t getOSCInt(const osc::Message& msg);

// Registers the fourteen command rows, each bound to `ir`.
void registerAmpCommands(Dispatcher& d, const IR& ir);

}  // namespace tavo
