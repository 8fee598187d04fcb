#pragma once
// The output line as the transmitter sees it: something that can be driven
// high or low, from any thread, one write at a time.

#include <cstdint>

#include "common/result.hpp"

namespace tavo::gpio {

// The line the amplifier's remote input is wired to, in the controller's own
// numbering.
inline constexpr std::uint8_t kLine = 26;

// A non-owning handle: `drive(self, high)` writes one level; the line holds
// it by the time the call returns. A failed write (the controller is gone)
// is returned, naming the step and the reason ("set line 26 of
// /dev/gpiochip0: No such device"), and leaves the level unknown. The object
// behind `self` outlives every use of the handle.
struct Output {
  void* self = nullptr;
  Failure (*drive)(void* self, bool high) = nullptr;
};

inline Failure drive(const Output& out, bool high) { return out.drive(out.self, high); }

}  // namespace tavo::gpio
