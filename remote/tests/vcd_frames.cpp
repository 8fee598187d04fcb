// tavo-vcd-frames FILE: the frames in a waveform record written by the
// simulated line, one line each: the header's rise (CLOCK_MONOTONIC
// microseconds) and the code in hexadecimal. For tests in other languages.

#include <cstdio>

#include "tests/support/recorded_frames.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/vcd.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tavo-vcd-frames FILE\n", stderr);
    return 2;
  }
  const auto changes = tavo::gpio::readVcd(tavo::testing::readFile(argv[1]));
  if (!changes) {
    std::fprintf(stderr, "tavo-vcd-frames: %s: %s\n", argv[1], changes.error().text.c_str());
    return 1;
  }
  for (const tavo::RecordedFrame& f : tavo::readFrames(changes.value()))
    std::printf("%lld %03x\n", static_cast<long long>(f.startUs), f.code);
  return 0;
}
