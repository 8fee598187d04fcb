/*
 * Turns recorded level changes back into transmitter frames: it reduces them to alternating rises
 * and falls, cuts those into groups of 28 edges, and reads each code from how long the lows last.
 */
#include "tests/support/recorded_frames.hpp"

namespace tavo {

std::vector<RecordedFrame> readFrames(std::span<const gpio::Change> changes, std::int64_t oneBitUs) {
  // Collapse to the moments the level really changed.
  struct Edge {
    std::int64_t us;
    bool high;
  };
  std::vector<Edge> edges;
  for (const gpio::Change& c : changes) {
    if (c.value != '0' && c.value != '1') continue;
    const bool high = c.value == '1';
    if (!edges.empty() && edges.back().high == high) continue;
    // The first edge kept must be a rise, since the pairing below takes even indexes as rises and
    // odd ones as falls.
    if (edges.empty() && !high) continue;
    edges.push_back({c.us, high});
  }
  // edges now alternate rise, fall, rise, ...
  std::vector<RecordedFrame> frames;
  constexpr std::size_t kEdgesPerFrame = 2 * kFramePhases;
  // Frames are cut by count alone, so an extra pulse in the record shifts every frame after it.
  for (std::size_t start = 0; start + kEdgesPerFrame <= edges.size(); start += kEdgesPerFrame) {
    RecordedFrame f{};
    f.startUs = edges[start].us;
    for (std::size_t p = 0; p < kFramePhases; ++p) {
      const std::size_t rise = start + 2 * p;
      f.phases[p].highUs = edges[rise + 1].us - edges[rise].us;
      // Only the trailer of the last whole frame can lack a following rise; a bit's low is ended
      // by the next phase.
      f.phases[p].lowUs = rise + 2 < edges.size() ? edges[rise + 2].us - edges[rise + 1].us : -1;
    }
    for (int b = 0; b < kCodeBits; ++b) {
      // Phase 0 is the header, so bit b sits in phase b + 1, most significant first.
      f.code = (f.code << 1) | (f.phases[1 + static_cast<std::size_t>(b)].lowUs >= oneBitUs ? 1 : 0);
    }
    frames.push_back(f);
  }
  return frames;
}

}  // namespace tavo
