#pragma once
#include <chrono>

#include "osc/packet.hpp"

namespace tavo::osc {

// 0 and 1 both mean "immediately".
constexpr bool isImmediate(TimeTag t) { return t.raw <= 1; }

// The wall-clock moment a time tag names (NTP era 0: seconds since 1900).
std::chrono::system_clock::time_point toSystemTime(TimeTag t);

// The time tag of a wall-clock moment (the inverse of toSystemTime, to within
// a nanosecond).
TimeTag fromSystemTime(std::chrono::system_clock::time_point t);

}  // namespace tavo::osc
