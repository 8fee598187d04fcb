#pragma once
// The transmitter: owns the output line and turns a code into a frame.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "gpio/line.hpp"

namespace tavo {

struct Turns;  // serves concurrent frames one at a time, in the order they asked

struct IR {
  std::uint8_t pin = gpio::kLine;
  gpio::Output line;
  std::shared_ptr<Turns> turns;
};

// Gains access to the line through `gainAccess` (which also makes it an
// output without writing a level) and returns the transmitter. When access
// fails, writes the fatal log line with the failure's text and ends the
// process with status 1.
IR NewIR(const std::function<Result<gpio::Output>()>& gainAccess);

// Drives the line high for `hiMs`, then low for `loMs`, and returns when the
// low phase has elapsed. Each phase is at least its length, counted from the
// write that began it.
void sendHiLo(const IR& ir, int hiMs, int loMs);

// Sends one whole frame for `code`, then writes "Sent code: ..." to standard
// output. Concurrent calls never interleave: each holds the transmitter for
// its whole frame and console line, and they are served in the order they
// asked.
void sendCode(const IR& ir, std::int64_t code);

}  // namespace tavo
