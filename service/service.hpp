#pragma once
// The life of the process, shared by both executables.

#include <string_view>

#include "transmitter/ir.hpp"

namespace tavo {

inline constexpr std::string_view kHaltAddress = "/tavo/amp/halt";

// Everything after the transmitter exists: registers the commands, subscribes
// the stop queue to SIGHUP, SIGINT and SIGQUIT, registers the halt command,
// starts the endpoint, and waits for a stop; then prints "sent" and ends the
// process with status 0. A failure on any thread ends it with status 1.
// Either way the line is left low first (see leaveLow), even mid-frame.
[[noreturn]] void serveUntilStopped(const IR& ir);

}  // namespace tavo
