#pragma once
// Reads frames back from a recorded waveform: the inverse of the frame the
// transmitter sends, for the tests, the load driver and the benchmarks.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tests/support/vcd.hpp"
#include "transmitter/frame.hpp"

namespace tavo {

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
