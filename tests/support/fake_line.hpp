#pragma once
// A transmitter with no real time: a fake clock that moves only when slept
// on, and a line that records each write at the clock's time. A write can be
// made to fail, as writes to a controller that went away do.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gpio/line.hpp"
#include "transmitter/ir.hpp"

namespace tavo::testing {

struct FakeLine {
  struct Write {
    std::int64_t ns;  // the clock's time when the write returned
    bool high;
  };
  std::atomic<std::int64_t> nowNs{1'000'000'000};
  std::int64_t slowRiseNs = 0;  // how long each write high takes: the clock moves that far, and the level is there on return
  std::vector<Write> writes;    // the successful ones, in order
  std::size_t failAfter = std::numeric_limits<std::size_t>::max();  // writes that succeed before all fail
  std::string failure = "set line 26 of /dev/gpiochip0: No such device";
  std::function<void()> onSleep;  // called as each sleep begins, when set
};

// Drives one FakeLine. Writes are serialised by the transmitter's gate.
gpio::Output output(FakeLine& line);

// The clock of `line`: sleeping until a deadline moves it there.
Clock clock(FakeLine& line);

// The transmitter on `line` and its clock.
IR fakeTransmitter(FakeLine& line);

// The phases written, as "high/low" in milliseconds, separated by spaces
// ("3/1 1/2 ... 1/21"); a length that is no whole millisecond is written
// with three decimals, a pair that is not a high then a low is marked, and
// the last low ends at the clock's time.
std::string phaseList(const FakeLine& line);

}  // namespace tavo::testing
