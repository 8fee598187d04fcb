/*
 * Checks the conversion between 64-bit OSC time tags and system_clock time points in both
 * directions. Fixed anchor dates come first, then round trips from either side, then tags read
 * against a chosen `now` around the 2036 wrap. The one-argument toSystemTime reads the real clock,
 * so the cases that use it need that clock within 2^31 seconds of the moment tested; the others
 * pass `now` and give the same result on any day.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "osc/timetag.hpp"

namespace tavo::osc {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 25,567 days of 86,400 s. It is 64 bits wide so that `<< 32` can move it into a tag's upper half
// without losing bits.
constexpr std::uint64_t kUnixEpochSeconds = 2'208'988'800;  // 1970 in seconds since 1900

TEST(TimeTag, EpochOffset) {
  EXPECT_EQ(toSystemTime(TimeTag{kUnixEpochSeconds << 32}), system_clock::time_point{});
  // The low half counts units of 2^-32 s, so 0x80000000 is 2^31 / 2^32, half a second.
  EXPECT_EQ(toSystemTime(TimeTag{(kUnixEpochSeconds << 32) | 0x8000'0000}),
            system_clock::time_point{} + 500ms);
  // Seconds 0 mean 1900 only for a `now` less than 2^31 s after it; 1950 is 1,577,836,800 s after,
  // so era 0 is the nearest.
  const auto in1950 = sys_days{year{1950} / January / 1};
  EXPECT_EQ(toSystemTime(TimeTag{0}, in1950), system_clock::time_point{} - seconds(kUnixEpochSeconds));
  EXPECT_EQ(fromSystemTime(system_clock::time_point{}).raw, kUnixEpochSeconds << 32);
  // 2000-01-01 00:00:00 UTC
  const auto y2k = sys_days{year{2000} / January / 1};
  EXPECT_EQ(fromSystemTime(y2k).raw, std::uint64_t{3'155'673'600} << 32);
}

TEST(TimeTag, RoundTrip) {
  const auto day = sys_days{year{2024} / February / 29};
  // The casts let the list compile where the clock's tick is coarser than a nanosecond. The 1969
  // entry is -0.75 s, which must split into second -1 plus 250 ms, as the fraction cannot be
  // negative.
  const system_clock::time_point moments[] = {
      day + 13h + 45min + 7s + duration_cast<system_clock::duration>(123'456'789ns),
      day + duration_cast<system_clock::duration>(999'999'999ns),
      day + duration_cast<system_clock::duration>(1ns),
      system_clock::time_point{},
      sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 250ms,  // before 1970
      sys_days{year{2036} / February / 7},                               // late in era 0
  };
  for (const auto t : moments) {
    EXPECT_EQ(toSystemTime(fromSystemTime(t)), t) << t.time_since_epoch().count();
  }

  // A tag is finer than a nanosecond: back to within one nanosecond's worth.
  for (const std::uint64_t raw : {0x83aa7e80'00000000ull, 0xe9b1c2d3'ffffffffull, 0xe9b1c2d3'00000001ull,
                                  0xe9b1c2d3'7fffffffull}) {
    // A nanosecond is about 4.29 units. The fraction ffffffff rounds up to a full second, so that
    // tag comes back with its seconds one higher and fraction 0, only 1 unit away; hence the
    // comparison of whole 64-bit values.
    const std::uint64_t back = fromSystemTime(toSystemTime(TimeTag{raw})).raw;
    const std::uint64_t diff = back > raw ? back - raw : raw - back;
    EXPECT_LE(diff, 5u) << std::hex << raw << " came back as " << back;
  }
}

// The tag's seconds wrap on 2036-02-07 06:28:16 UTC; a tag names the moment
// nearest `now` that its seconds fit.
TEST(TimeTag, EraNearestNow) {
  const auto wrap = sys_days{year{2036} / February / 7} + 6h + 28min + 16s;
  // 4,006,814,400 s since 1900, or 0xeed322c0. Tag seconds 0 lie 288,152,896 s ahead of it modulo
  // 2^32, which lands on `wrap`.
  const auto today = sys_days{year{2026} / December / 21} + 4h;
  struct Case {
    const char* what;
    system_clock::time_point now;
    std::uint64_t raw;
    system_clock::time_point expected;
  } cases[] = {
      {"today, a second ahead", today, 0xeed322c1'00000000, today + 1s},
      {"today, half a second ahead", today, 0xeed322c0'80000000, today + 500ms},
      {"today, an hour ago", today, 0xeed314b0'00000000, today - 1h},
      {"today, 1970 is still era 0", today, kUnixEpochSeconds << 32, system_clock::time_point{}},
      {"today, seconds 0 are the wrap, not 1900", today, 0, wrap},
      {"an hour before the wrap, a tag just after it", wrap - 1h, 0x00000005'00000000, wrap + 5s},
      {"an hour before the wrap, a tag just before it", wrap - 1h, 0xfffffff0'00000000, wrap - 16s},
      {"just after the wrap, a tag just before it", wrap + 1min, 0xffffffff'00000000, wrap - 1s},
      {"just after the wrap, a tag just after it", wrap + 1min, 0x0000003c'80000000, wrap + 60s + 500ms},
      {"in 2100, a tag from the last hour of 2099", sys_days{year{2100} / January / 1}, 0x7830c770'00000000,
       sys_days{year{2099} / December / 31} + 23h},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toSystemTime(TimeTag{c.raw}, c.now), c.expected) << c.what;
    // Back to the same tag: the tag holds the seconds modulo 2^32.
    EXPECT_EQ(fromSystemTime(c.expected).raw, c.raw) << c.what;
  }
}

}  // namespace
}  // namespace tavo::osc
