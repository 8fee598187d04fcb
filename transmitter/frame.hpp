#pragma once
// The frame that carries one amplifier code on the line, and its inverse for
// reading recorded waveforms back.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gpio/vcd.hpp"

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

// "Sent code: %03x\n" for the whole value: lower-case hexadecimal, at least
// three characters; a negative value prints '-' and its magnitude, the sign
// counting toward the width (-1 prints "-01", 4096 prints "1000").
std::string consoleLine(std::int64_t code);

// A phase as recorded, in microseconds.
struct MeasuredPhase {
  std::int64_t highUs;
  std::int64_t lowUs;  // -1 when the record ends before the next rise
};

struct RecordedFrame {
  std::int64_t startUs;  // the header's rise
  int code;              // the 12 bits, read from the lengths of the bit lows
  std::array<MeasuredPhase, kFramePhases> phases;
};

// Splits recorded changes into frames: every frame is 14 consecutive
// high/low phases starting at a rise; a bit is 1 when its low lasted at least
// `oneBitUs` (halfway between the two lengths by default; checks that must
// not depend on how late a wake-up was use 2000, the least a 1 bit's low
// lasts). Changes before the first rise, repeated levels and an incomplete
// last frame are passed over.
std::vector<RecordedFrame> readFrames(std::span<const gpio::Change> changes, std::int64_t oneBitUs = 1500);

}  // namespace tavo
