#pragma once
// Reads back a waveform record (Value Change Dump), such as the one the
// simulated line writes. For the tests, the load driver and the benchmarks.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavo::gpio {

struct Change {
  std::int64_t us = 0;  // CLOCK_MONOTONIC, microseconds
  char value = 'x';     // '0', '1' or 'x'
};

// The changes of the single wire in a record written by the simulated line.
Result<std::vector<Change>> readVcd(std::string_view text);

}  // namespace tavo::gpio
