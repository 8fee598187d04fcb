#pragma once
// The output line as the transmitter sees it: something that can be driven
// high or low, from any thread, one write at a time.

#include <cstdint>
#include <ctime>

namespace tavo::gpio {

// The line the amplifier's remote input is wired to, in the controller's own
// numbering.
inline constexpr std::uint8_t kLine = 26;

// A non-owning handle: `drive(self, high)` writes one level and returns the
// moment the line took it, as a CLOCK_MONOTONIC time. The object behind
// `self` outlives every use of the handle.
struct Output {
  void* self = nullptr;
  timespec (*drive)(void* self, bool high) noexcept = nullptr;
};

inline timespec drive(const Output& out, bool high) noexcept { return out.drive(out.self, high); }

}  // namespace tavo::gpio
