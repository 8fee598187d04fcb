#pragma once
// Frames that ran late. Plain sleeps at normal priority end when the
// scheduler gets round to the thread, so on a busy board a phase can last
// well past its length; a 0 bit whose 1 ms low runs to 1.5 ms or more reads
// as a 1 to a receiver. The transmitter measures every phase of every frame
// on its own clock and reports a frame with a phase 0.5 ms or more past its
// length on standard error, as a log line: at most one line a second, each
// naming the worst phase of the frames it stands for and how many they were.
// The lines are written by a thread of their own, started with the first,
// so that a stalled standard error never holds up a frame.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace tavo {

// How far past its length a phase may run before its frame is reported.
inline constexpr std::int64_t kLateNs = 500'000;

// One phase as it ran: which (0 the header, 1 to 12 the bits most
// significant first, 13 the trailer; high or low), its length and how long
// it lasted.
struct PhaseRun {
  std::size_t element = 0;
  bool high = true;
  int nominalMs = 0;
  std::int64_t ns = 0;
  std::int64_t overNs() const { return ns - std::int64_t{nominalMs} * 1'000'000; }
};

// A frame that ran late, and its worst phase.
struct LateFrame {
  std::int64_t code = 0;
  PhaseRun worst;
};

// The message of a report line for `frames` late frames, the worst of which
// is `worst`: "late frame: code 1a2, bit 4 low 1.734 ms instead of 1 ms; a
// receiver may read another code", or for several "late frames: 7 since the
// last report, the worst code ...". Bits are numbered by their value in the
// code: bit 11 goes first, bit 0 last.
std::string lateMessage(const LateFrame& worst, std::uint64_t frames);

// The reports of one transmitter: what is held back by the rate limit and
// the thread that writes the lines.
struct LateReports;

std::shared_ptr<LateReports> newLateReports();

// Called after every frame, with the moment its last write returned on the
// transmitter's clock, and the frame when it ran late. Never waits for
// standard error: a line decided here goes to the writing thread. A late
// frame is reported at once when no line was decided in the second before
// (on the transmitter's clock) and the writer is free; otherwise it is held
// and counted, and goes in the next line, decided by a later frame once that
// second is over or by the writing thread a second after the last line.
void noteFrame(const std::shared_ptr<LateReports>& r, const timespec& at, const std::optional<LateFrame>& late);

// Waits until every line decided so far has been written (tests; the
// service never waits for standard error).
void waitForReports(LateReports& r);

// The process is ending: no line is decided or begun from now on, so that
// the end's own line is the last (one being written may still finish).
void endReports(LateReports& r);

}  // namespace tavo
