// tavo-amp-sim: the service on a simulated line, for trying it and testing it
// without a board. With --vcd, every level written is recorded as a waveform.

#include <cstdio>
#include <cstring>
#include <string>

#include "gpio/sim_line.hpp"
#include "service/service.hpp"
#include "transmitter/ir.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tavo-amp-sim [--vcd FILE]\n"
    "Serves OSC on UDP port 9137 like tavo-amp, on a simulated GPIO line.\n"
    "  --vcd FILE  record every level written to the line as a VCD waveform\n"
    "  --help      show this help\n";

}  // namespace

int main(int argc, char** argv) {
  std::string vcd;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(a, "--vcd") == 0 && i + 1 < argc) {
      vcd = argv[++i];
    } else if (std::strncmp(a, "--vcd=", 6) == 0 && a[6] != '\0') {
      vcd = a + 6;
    } else {
      std::fprintf(stderr, "tavo-amp-sim: unknown option or missing value: %s\n%s", a, kUsage);
      return 2;
    }
  }
  const tavo::IR ir = tavo::NewIR([&vcd] { return tavo::gpio::claimSimLine(vcd); });
  tavo::serveUntilStopped(ir);
}
