/*
 * Gives a code its two forms: the timed phases for the line, which carry its low 12 bits, and the
 * console text, which shows the whole value.
 */
#include "transmitter/frame.hpp"

#include <cstdio>

namespace tavo {

std::array<Phase, kFramePhases> framePhases(std::int64_t code) {
  std::array<Phase, kFramePhases> phases{};
  std::size_t i = 0;
  phases[i++] = kHeader;
  // The mask visits bits 11 down to 0, leaving i at 13 for the trailer.
  for (std::int64_t mask = 0x800; mask != 0; mask >>= 1) phases[i++] = (code & mask) != 0 ? kOneBit : kZeroBit;
  phases[i] = kTrailer;
  return phases;
}

std::string codeText(std::int64_t code) {
  // The magnitude in unsigned arithmetic, so that the most negative value
  // has one too.
  const bool negative = code < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(code) : static_cast<std::uint64_t>(code);
  char buf[24];
  // The sign is printed outside the padded number, so a negative value pads to 2 digits, not 3.
  std::snprintf(buf, sizeof buf, "%s%0*llx", negative ? "-" : "", negative ? 2 : 3,
                static_cast<unsigned long long>(magnitude));
  return buf;
}

std::string consoleLine(std::int64_t code) { return "Sent code: " + codeText(code) + "\n"; }

}  // namespace tavo
