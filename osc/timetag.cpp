// OSC time tags <-> wall-clock time. The seconds count from 1900 (NTP era 0);
// the fraction is in units of 2^-32 s and is rounded to the nearest
// nanosecond either way, so a time point survives a round trip exactly.

#include "osc/timetag.hpp"

#include <cstdint>

namespace tavo::osc {
namespace {

constexpr std::int64_t kUnixEpoch = 2'208'988'800;  // 1970-01-01 in seconds since 1900
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::chrono::system_clock::time_point toSystemTime(TimeTag t) {
  const auto seconds = std::int64_t(t.raw >> 32) - kUnixEpoch;
  const std::uint64_t fraction = t.raw & 0xffff'ffff;
  const auto nanos = std::int64_t((fraction * kNanosPerSecond + (std::uint64_t{1} << 31)) >> 32);
  const auto since = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  return std::chrono::system_clock::time_point(
      std::chrono::round<std::chrono::system_clock::duration>(since));
}

TimeTag fromSystemTime(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::uint64_t((since - seconds).count());  // 0 .. 999'999'999
  const std::uint64_t fraction = ((nanos << 32) + kNanosPerSecond / 2) / kNanosPerSecond;
  // Seconds wrap modulo 2^32 outside era 0 (before 1900 or after early 2036).
  const auto ntpSeconds = std::uint32_t(std::uint64_t(seconds.count() + kUnixEpoch));
  return TimeTag{(std::uint64_t(ntpSeconds) << 32) | fraction};
}

}  // namespace tavo::osc
