#pragma once
// The transmitter: owns the output line and turns a code into a frame.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "gpio/line.hpp"
#include "transmitter/late.hpp"

namespace tavo {

// The time the transmitter keeps: `now` tells it, `sleepUntil` waits until a
// moment of it. By default CLOCK_MONOTONIC, slept on with absolute deadlines;
// tests put a fake clock in, which moves only when slept on.
struct Clock {
  std::function<timespec()> now;
  std::function<void(const timespec& deadline)> sleepUntil;
};

Clock monotonicClock();

struct Turns;  // serves concurrent frames one at a time, in the order they asked
struct Gate;   // lets one drive through at a time, and none once the line is left

struct IR {
  std::uint8_t pin = gpio::kLine;
  gpio::Output line;
  Clock clock;
  std::shared_ptr<Turns> turns;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<LateReports> late;  // frames that ran late, reported on standard error
};

// Gains access to the line through `gainAccess` (which also makes it an
// output without writing a level) and returns the transmitter. When access
// fails, writes the fatal log line with the failure's text and ends the
// process with status 1.
IR NewIR(const std::function<Result<gpio::Output>()>& gainAccess, Clock clock = monotonicClock());

// Drives the line high for `hiMs`, then low for `loMs`, and returns when the
// low phase has elapsed. Each phase is at least its length, counted from the
// moment the write that began it returned. Returns the failure of a drive
// that failed (the phase is cut short there, the level unknown), or of one
// refused because the line has been left.
Failure sendHiLo(const IR& ir, int hiMs, int loMs);

// Sends one whole frame for `code`, then writes "Sent code: ..." to standard
// output. Each phase's real length runs from the moment its write returned
// to the moment the next one did; a frame with a phase (the trailer's low,
// which only ends it, aside) 0.5 ms or more past its length is reported on
// standard error (transmitter/late.hpp), without waiting for it.
// Concurrent calls never interleave: each holds the transmitter for its
// whole frame and console line, and they are served in the order they
// asked. A failed drive ends the process at once with its fatal log line
// (the frame gets no console line); once the process has begun to end, a
// drive or a console line is refused and this thread waits for that end.
void sendCode(const IR& ir, std::int64_t code);

// The transmitter's part in the end of the process: waits for a drive in
// progress, drives the line low unless the last drive left it low (a line
// never driven may be high), and refuses every later drive, so that no
// frame can raise the line again, and every later late-frame line. It never
// waits for the console (the end refuses later console lines itself,
// common/ending.hpp). Whether that last write works is not asked: the
// process is ending.
void leaveLow(const IR& ir);

// Waits until every late-frame line decided so far has been written (tests).
void waitForLateReports(const IR& ir);

}  // namespace tavo
