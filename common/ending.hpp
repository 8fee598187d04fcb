#pragma once
// How the process ends: one place writes the last line and exits, from
// whichever thread gets there first.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace tavo {

// "YYYY/MM/DD HH:MM:SS message\n" in local time.
std::string logLine(std::string_view message, std::time_t when);

// Writes the fatal log line for `message` to standard error in one write and
// ends the process with status 1 at once.
[[noreturn]] void fatal(std::string_view message);

// Writes `text` to standard output and ends the process with status 0 at once.
// The line is left low before anything is written; `text` waits for a console
// line being written (a full pipe holds it up, as it holds up any program's
// output), so it is the last thing on standard output.
[[noreturn]] void stop(std::string_view text);

// Writes one console line to standard output, unless the process has begun
// to end: false then, and nothing is written, so the end's own line is the
// last. Lines never interleave. A write that stalls (a full pipe, a paused
// reader) holds up only the next console line and the stop's own line: a
// fatal line and the last step never wait for it. Whether the write worked
// is not told.
bool print(std::string_view text);

// True once the process has begun to end.
bool isEnding();

// Both end the process without running static destructors or waiting for
// other threads, which are cut off wherever they stand. When a stop and a
// failure race, the first to arrive writes its line and decides the status;
// the other never returns.

// The one step every ending takes before its line is written, on the thread
// that ends the process (the transmitter leaves the line low there). It must
// not end the process itself, and may wait only for what ends soon (the
// transmitter waits for a write in progress). Set while the process has one
// thread; a later call replaces the step, and an empty one removes it.
void setLastStep(std::function<void()> step);

}  // namespace tavo
