#pragma once
// The life of the process, shared by both executables.

#include <string_view>

#include "common/result.hpp"
#include "service/dispatcher.hpp"
#include "transmitter/ir.hpp"

namespace tavo {

inline constexpr std::string_view kHaltAddress = "/tavo/amp/halt";

// Registers the halt: a stop that prints "sent" and ends the process with
// status 0 as soon as it is matched, or, when the messages before it in its
// bundle asked for frames, once those frames are sent (Lane::Stop).
Failure addHalt(Dispatcher& d);

// Writes a report of the dispatcher's as a log line on standard error, when
// that can be done without waiting (a stalled log loses no more than the
// report, which is told again later); false when it could not.
bool reportOnStderr(std::string_view message);

// Everything after the transmitter exists: registers the commands and the
// halt, subscribes the stop queue to SIGHUP, SIGINT and SIGQUIT, starts the
// dispatcher and the endpoint, and waits for a stop signal; then prints
// "sent" and ends the process with status 0. A failure on any thread ends it
// with status 1. Either way the line is left low first (see leaveLow), even
// mid-frame.
[[noreturn]] void serveUntilStopped(const IR& ir);

}  // namespace tavo
