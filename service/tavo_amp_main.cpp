// tavo-amp: the service on the board's GPIO line 26. Takes no arguments.

#include "gpio/cdev_line.hpp"
#include "service/service.hpp"
#include "transmitter/ir.hpp"

int main() {
  const tavo::IR ir = tavo::NewIR(tavo::gpio::claimMainLine);
  tavo::serveUntilStopped(ir);
}
