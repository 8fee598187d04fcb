#pragma once
// Reads back a waveform record (Value Change Dump), such as the one the
// simulated line writes. For the tests, the load driver and the benchmarks.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavo::gpio {

struct Change {
  std::int64_t us = 0;  // the record's time, in microseconds
  char value = 'x';     // '0', '1' or 'x' (unknown or high impedance)
};

// The changes of one 1-bit wire in a record, in the record's order: the wire
// whose reference name is `wire`, or when `wire` is empty the record's only
// wire, or else the one named "line26". Reads what other writers produce as
// well as the simulated line's record: header sections in any layout
// ($date, $version, $comment, nested $scope/$upscope, unknown sections that
// end with $end), any timescale from 1 s to 1 fs (times are converted to
// microseconds, rounded down), identifiers of any printable characters,
// $dumpvars/$dumpon/$dumpoff/$dumpall blocks on one line or several,
// timestamps and values on one line or several, and vector ("b1 !") changes
// of the wire. Never throws: a malformed or unfamiliar record (a truncated
// section, a number out of range, a time that goes back, a change of a wire
// never declared, a timestamp without its '#') is an error value.
Result<std::vector<Change>> readVcd(std::string_view text, std::string_view wire = {});

}  // namespace tavo::gpio
