#include "transmitter/frame.hpp"

#include <cstdio>

namespace tavo {

std::array<Phase, kFramePhases> framePhases(std::int64_t code) {
  std::array<Phase, kFramePhases> phases{};
  std::size_t i = 0;
  phases[i++] = kHeader;
  for (std::int64_t mask = 0x800; mask != 0; mask >>= 1) phases[i++] = (code & mask) != 0 ? kOneBit : kZeroBit;
  phases[i] = kTrailer;
  return phases;
}

std::string consoleLine(std::int64_t code) {
  // The magnitude in unsigned arithmetic, so that the most negative value
  // has one too.
  const bool negative = code < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(code) : static_cast<std::uint64_t>(code);
  char buf[48];
  std::snprintf(buf, sizeof buf, "Sent code: %s%0*llx\n", negative ? "-" : "", negative ? 2 : 3,
                static_cast<unsigned long long>(magnitude));
  return buf;
}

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
    if (edges.empty() && !high) continue;
    edges.push_back({c.us, high});
  }
  // edges now alternate rise, fall, rise, ...
  std::vector<RecordedFrame> frames;
  constexpr std::size_t kEdgesPerFrame = 2 * kFramePhases;
  for (std::size_t start = 0; start + kEdgesPerFrame <= edges.size(); start += kEdgesPerFrame) {
    RecordedFrame f{};
    f.startUs = edges[start].us;
    for (std::size_t p = 0; p < kFramePhases; ++p) {
      const std::size_t rise = start + 2 * p;
      f.phases[p].highUs = edges[rise + 1].us - edges[rise].us;
      f.phases[p].lowUs = rise + 2 < edges.size() ? edges[rise + 2].us - edges[rise + 1].us : -1;
    }
    for (int b = 0; b < kCodeBits; ++b) {
      f.code = (f.code << 1) | (f.phases[1 + static_cast<std::size_t>(b)].lowUs >= oneBitUs ? 1 : 0);
    }
    frames.push_back(f);
  }
  return frames;
}

}  // namespace tavo
