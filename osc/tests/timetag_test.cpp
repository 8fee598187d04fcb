#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "osc/timetag.hpp"

namespace tavo::osc {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr std::uint64_t kUnixEpochSeconds = 2'208'988'800;  // 1970 in seconds since 1900

TEST(TimeTag, EpochOffset) {
  EXPECT_EQ(toSystemTime(TimeTag{kUnixEpochSeconds << 32}), system_clock::time_point{});
  EXPECT_EQ(toSystemTime(TimeTag{(kUnixEpochSeconds << 32) | 0x8000'0000}),
            system_clock::time_point{} + 500ms);
  EXPECT_EQ(toSystemTime(TimeTag{0}), system_clock::time_point{} - seconds(kUnixEpochSeconds));
  EXPECT_EQ(fromSystemTime(system_clock::time_point{}).raw, kUnixEpochSeconds << 32);
  // 2000-01-01 00:00:00 UTC
  const auto y2k = sys_days{year{2000} / January / 1};
  EXPECT_EQ(fromSystemTime(y2k).raw, std::uint64_t{3'155'673'600} << 32);
}

TEST(TimeTag, RoundTrip) {
  const auto day = sys_days{year{2024} / February / 29};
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
    const std::uint64_t back = fromSystemTime(toSystemTime(TimeTag{raw})).raw;
    const std::uint64_t diff = back > raw ? back - raw : raw - back;
    EXPECT_LE(diff, 5u) << std::hex << raw << " came back as " << back;
  }
}

}  // namespace
}  // namespace tavo::osc
