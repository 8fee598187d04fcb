// OSC time tags <-> wall-clock time. The seconds count from 1900 modulo 2^32
// (NTP's eras: era 0 ends on 2036-02-07 06:28:16 UTC); a tag is read in the
// era nearest the current time. The fraction is in units of 2^-32 s and is
// rounded to the nearest nanosecond either way, so a time point survives a
// round trip exactly.

#include "osc/timetag.hpp"

#include <cstdint>

namespace tavo::osc {
namespace {

constexpr std::int64_t kUnixEpoch = 2'208'988'800;  // 1970-01-01 in seconds since 1900
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::chrono::system_clock::time_point toSystemTime(TimeTag t, std::chrono::system_clock::time_point now) {
  // Seconds since 1900 of `now`, in full, and the tag's seconds as the
  // signed distance from it modulo 2^32: -2^31 .. 2^31 - 1 seconds away.
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() + kUnixEpoch;
  const auto tagSeconds = std::uint32_t(t.raw >> 32);
  const auto away = std::int32_t(tagSeconds - std::uint32_t(std::uint64_t(nowSeconds)));
  const std::int64_t seconds = nowSeconds + away - kUnixEpoch;
  const std::uint64_t fraction = t.raw & 0xffff'ffff;
  const auto nanos = std::int64_t((fraction * kNanosPerSecond + (std::uint64_t{1} << 31)) >> 32);
  const auto since = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  return std::chrono::system_clock::time_point(
      std::chrono::round<std::chrono::system_clock::duration>(since));
}

std::chrono::system_clock::time_point toSystemTime(TimeTag t) {
  return toSystemTime(t, std::chrono::system_clock::now());
}

TimeTag fromSystemTime(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::uint64_t((since - seconds).count());  // 0 .. 999'999'999
  const std::uint64_t fraction = ((nanos << 32) + kNanosPerSecond / 2) / kNanosPerSecond;
  // The seconds since 1900 modulo 2^32: a moment's era is not in the tag.
  const auto ntpSeconds = std::uint32_t(std::uint64_t(seconds.count() + kUnixEpoch));
  return TimeTag{(std::uint64_t(ntpSeconds) << 32) | fraction};
}

}  // namespace tavo::osc
