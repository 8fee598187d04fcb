#pragma once
// The simulated line: keeps its level in memory and can record every write as
// a Value Change Dump (VCD) that waveform viewers open. Times in the record
// are CLOCK_MONOTONIC in whole microseconds, so other programs on the machine
// can relate them to their own clock.

#include <memory>
#include <string>

#include "common/result.hpp"
#include "gpio/line.hpp"

namespace tavo::gpio {

struct SimState;

struct SimLine {
  std::unique_ptr<SimState> state;
  SimLine();
  SimLine(SimLine&&) noexcept;
  SimLine& operator=(SimLine&&) noexcept;
  ~SimLine();
};

// A simulated line; with a path, every write is also appended to that VCD
// file and flushed as it happens, so a killed process leaves a complete
// record up to its last write.
Result<SimLine> openSimLine(const std::string& vcdPath = {});

// The simulated line kept for the life of the process.
Result<Output> claimSimLine(const std::string& vcdPath = {});

Output output(SimLine& line);

// The level last written: 0 or 1, or -1 while untouched.
int level(const SimLine& line);

}  // namespace tavo::gpio
