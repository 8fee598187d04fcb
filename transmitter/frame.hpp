#pragma once
// The frame that carries one amplifier code on the line.

#include <array>
#include <cstdint>
#include <string>

namespace tavo {

// One high phase followed by one low phase, in milliseconds.
struct Phase {
  int highMs;
  int lowMs;
};

inline constexpr Phase kHeader{3, 1};
inline constexpr Phase kOneBit{1, 2};
inline constexpr Phase kZeroBit{1, 1};
inline constexpr Phase kTrailer{1, 21};
inline constexpr int kCodeBits = 12;
inline constexpr std::size_t kFramePhases = kCodeBits + 2;

// Header, the low 12 bits of `code` most significant first, trailer.
std::array<Phase, kFramePhases> framePhases(std::int64_t code);

// The whole value as the console prints it: "%03x", lower-case hexadecimal,
// at least three characters; a negative value prints '-' and its magnitude,
// the sign counting toward the width (-1 prints "-01", 4096 prints "1000").
std::string codeText(std::int64_t code);

// "Sent code: %03x\n" for the whole value: lower-case hexadecimal, at least
// three characters; a negative value prints '-' and its magnitude, the sign
// counting toward the width (-1 prints "-01", 4096 prints "1000").
std::string consoleLine(std::int64_t code);

}  // namespace tavo
