#pragma once
#include <chrono>

#include "osc/packet.hpp"

namespace tavo::osc {

// 0 and 1 both mean "immediately".
constexpr bool isImmediate(TimeTag t) { return t.raw <= 1; }

// The wall-clock moment a time tag names. A tag's seconds count from 1900
// modulo 2^32 (the count wraps on 2036-02-07 06:28:16 UTC); they are taken in
// the 136-year NTP era that puts the moment nearest `now`, so within 68 years
// either side of it. The one-argument form takes `now` from the system clock.
std::chrono::system_clock::time_point toSystemTime(TimeTag t, std::chrono::system_clock::time_point now);
std::chrono::system_clock::time_point toSystemTime(TimeTag t);

// The time tag of a wall-clock moment (the inverse of toSystemTime, to within
// a nanosecond, for any moment within 68 years of `now`).
TimeTag fromSystemTime(std::chrono::system_clock::time_point t);

}  // namespace tavo::osc
