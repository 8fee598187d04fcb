#include "transmitter/late.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/ending.hpp"
#include "common/write_all.hpp"
#include "transmitter/frame.hpp"

namespace tavo {

struct LateReports {
  std::mutex mutex;
  std::condition_variable work;     // the writer has a line, or frames held to flush
  std::condition_variable written;  // the writer finished a line

  // Frames late since the last line, and the worst of them.
  std::uint64_t held = 0;
  LateFrame worst;

  // When the last line was decided, on the transmitter's clock (for the
  // frames' decisions) and on the monotonic clock (for the writer's own,
  // when no frame follows).
  bool anyLine = false;
  timespec lastLine{};
  std::chrono::steady_clock::time_point lastLineSteady;

  std::string line;      // decided, not yet written
  bool writing = false;  // the writer has a line (in `line` or being written)
  bool writerStarted = false;
  bool ended = false;  // the process is ending: no more lines
};

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec; }

std::string phaseName(const PhaseRun& p) {
  std::string name = p.element == 0                ? "header"
                     : p.element == kFramePhases - 1 ? "trailer"
                                                     : "bit " + std::to_string(kFramePhases - 2 - p.element);
  return name + (p.high ? " high" : " low");
}

void keepWorst(LateReports& r, const LateFrame& f) {
  if (r.held == 0 || f.worst.overNs() > r.worst.worst.overNs()) r.worst = f;
  ++r.held;
}

// Hands the held frames' line to the writer. Holds r.mutex.
void decide(LateReports& r) {
  r.line = logLine(lateMessage(r.worst, r.held), std::time(nullptr));
  r.held = 0;
  r.writing = true;
  r.anyLine = true;
}

void writeLines(const std::shared_ptr<LateReports>& shared) {
  LateReports& r = *shared;
  std::unique_lock lock(r.mutex);
  for (;;) {
    if (r.ended) {
      r.work.wait(lock);  // until the process ends
      continue;
    }
    if (r.writing) {
      const std::string line = std::move(r.line);
      lock.unlock();
      (void)writeAll(STDERR_FILENO, line);  // a log that fails loses the line
      lock.lock();
      r.writing = false;
      r.written.notify_all();
      continue;
    }
    if (r.held == 0) {
      r.work.wait(lock);
      continue;
    }
    // Frames held and none has come to decide their line since: the writer
    // does, a second after the last line.
    const auto due = r.lastLineSteady + std::chrono::seconds(1);
    if (std::chrono::steady_clock::now() < due) {
      r.work.wait_until(lock, due);
      continue;
    }
    const auto late = std::chrono::steady_clock::now() - r.lastLineSteady;
    const std::int64_t sinceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(late).count();
    const std::int64_t at = ns(r.lastLine) + sinceNs;
    r.lastLine = timespec{static_cast<time_t>(at / kSecondNs), static_cast<long>(at % kSecondNs)};
    r.lastLineSteady += late;
    decide(r);
  }
}

}  // namespace

std::string lateMessage(const LateFrame& worst, std::uint64_t frames) {
  char phase[96];
  std::snprintf(phase, sizeof phase, "code %s, %s %.3f ms instead of %d ms", codeText(worst.code).c_str(),
                phaseName(worst.worst).c_str(), static_cast<double>(worst.worst.ns) / 1e6, worst.worst.nominalMs);
  if (frames == 1) return std::string("late frame: ") + phase + "; a receiver may read another code";
  return "late frames: " + std::to_string(frames) + " since the last report, the worst " + phase +
         "; a receiver may read other codes";
}

std::shared_ptr<LateReports> newLateReports() { return std::make_shared<LateReports>(); }

void noteFrame(const std::shared_ptr<LateReports>& shared, const timespec& at, const std::optional<LateFrame>& late) {
  LateReports& r = *shared;
  std::lock_guard lock(r.mutex);
  if (r.ended) return;
  if (late) keepWorst(r, *late);
  if (r.held == 0 || r.writing) return;
  if (r.anyLine && ns(at) - ns(r.lastLine) < kSecondNs) {
    if (late) r.work.notify_one();  // the writer's own timer, for when no frame follows
    return;
  }
  r.lastLine = at;
  r.lastLineSteady = std::chrono::steady_clock::now();
  decide(r);
  if (!r.writerStarted) {
    // Without a writer (the system has no thread to give), the line is
    // lost, and the next one tries again: frames go on either way.
    try {
      std::thread([shared] { writeLines(shared); }).detach();
      r.writerStarted = true;
    } catch (const std::system_error&) {
      r.writing = false;
      r.line.clear();
      return;
    }
  }
  r.work.notify_one();
}

void waitForReports(LateReports& r) {
  std::unique_lock lock(r.mutex);
  r.written.wait(lock, [&] { return !r.writing || r.ended; });
}

void endReports(LateReports& r) {
  std::lock_guard lock(r.mutex);
  r.ended = true;
  r.written.notify_all();
}

}  // namespace tavo
