#include "gpio/sim_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/fd.hpp"
#include "common/system_error.hpp"
#include "common/write_all.hpp"

namespace tavo::gpio {

struct SimState {
  std::mutex mutex;
  int level = -1;
  Fd vcd;
  std::int64_t lastUs = -1;
};

namespace {

constexpr char kWireId = '!';

timespec monotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

std::int64_t micros(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000; }

// Appends one time mark (unless it repeats the previous one) and one value.
void record(SimState& s, std::int64_t us, char value) {
  char buf[64];
  int n = 0;
  if (us != s.lastUs) n = std::snprintf(buf, sizeof buf, "#%lld\n", static_cast<long long>(us));
  n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%c%c\n", value, kWireId);
  s.lastUs = us;
  (void)writeAll(s.vcd.get(), buf, static_cast<std::size_t>(n));  // a full disk ends the record, not the frame
}

// The moment of the change is the one recorded, taken before the record is
// written; the transmitter counts the phase from the return, a little later,
// so the recorded phase is never shorter than the one it asked for.
Failure driveSim(void* self, bool high) {
  auto* s = static_cast<SimState*>(self);
  std::lock_guard lock(s->mutex);
  s->level = high ? 1 : 0;
  if (s->vcd.valid()) record(*s, micros(monotonicNow()), high ? '1' : '0');
  return std::nullopt;
}

}  // namespace

SimLine::SimLine() : state(std::make_unique<SimState>()) {}
SimLine::SimLine(SimLine&&) noexcept = default;
SimLine& SimLine::operator=(SimLine&&) noexcept = default;
SimLine::~SimLine() = default;

Result<SimLine> openSimLine(const std::string& vcdPath) {
  SimLine line;
  if (vcdPath.empty()) return line;
  SimState& s = *line.state;
  s.vcd = Fd(::open(vcdPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!s.vcd.valid()) return Error{"open " + vcdPath + ": " + systemReason(errno)};
  const std::int64_t now = micros(monotonicNow());
  char head[512];
  int n = std::snprintf(head, sizeof head,
                        "$version tavo-amp-sim $end\n"
                        "$timescale 1us $end\n"
                        "$scope module tavo $end\n"
                        "$var wire 1 %c line26 $end\n"
                        "$upscope $end\n"
                        "$enddefinitions $end\n"
                        "#%lld\n"
                        "$dumpvars x%c $end\n",
                        kWireId, static_cast<long long>(now), kWireId);
  s.lastUs = now;
  (void)writeAll(s.vcd.get(), head, static_cast<std::size_t>(n));
  return line;
}

Result<Output> claimSimLine(const std::string& vcdPath) {
  Result<SimLine> opened = openSimLine(vcdPath);
  if (!opened) return opened.error();
  auto* line = new SimLine(std::move(opened).value());  // NOLINT(cppcoreguidelines-owning-memory): kept for the process
  return output(*line);  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): never freed, by design
}

Output output(SimLine& line) { return Output{line.state.get(), &driveSim}; }

int level(const SimLine& line) {
  std::lock_guard lock(line.state->mutex);
  return line.state->level;
}

}  // namespace tavo::gpio
