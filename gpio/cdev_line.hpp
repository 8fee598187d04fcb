#pragma once
// The real line: one line of a GPIO controller through the Linux GPIO
// character device (uAPI v2).

#include <array>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/fd.hpp"
#include "gpio/line.hpp"

namespace tavo::gpio {

// Labels of the controllers that drive a Raspberry Pi's header. The first
// chip carrying one of them is the board's main controller; where none does,
// /dev/gpiochip0 is taken.
inline constexpr std::array<std::string_view, 3> kMainControllers = {
    "pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

inline constexpr std::string_view kConsumer = "tavo-amp";

struct CdevLine {
  std::string chip;  // the chip's device path, for messages
  unsigned line = 0;  // its offset on the chip, for messages
  tavo::Fd request;   // the line request; closing it releases the line
};

// The chip device of the board's main controller, found in `devDir`.
std::string findMainChip(const std::string& devDir = "/dev");

// Requests `line` of `chip` as an output without changing its level: the line
// is requested as it is, its value read, then it is made an output holding
// that value.
Result<CdevLine> openLine(const std::string& chip, unsigned line);

// The main controller's line 26, held for the life of the process: never
// released by the service, which drives it low on its way out. When the
// process ends, the kernel releases it: a controller that keeps the last
// level written leaves it low; others (the Raspberry Pi's among them) make
// the line an input again, and the amplifier's input then sees whatever
// pulls it.
Result<Output> claimMainLine();

Output output(CdevLine& line);

}  // namespace tavo::gpio
