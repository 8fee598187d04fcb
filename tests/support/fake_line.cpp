/*
 * Replaces the line and the clock of a transmitter: driveFake and the clock's two functions share
 * one FakeLine's nowNs, so recorded writes take their times from the sleeps between them.
 * phaseList then reads the writes back in pairs. The FakeLine must outlive whatever is built on
 * it, since pointers and references to it are kept.
 */
#include "tests/support/fake_line.hpp"

#include <cstdio>

namespace tavo::testing {
namespace {

timespec toTimespec(std::int64_t ns) { return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

std::int64_t toNs(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

Failure driveFake(void* self, bool high) {
  auto* line = static_cast<FakeLine*>(self);
  // With failAfter 3, three writes are recorded and later ones return the error, leaving time and
  // record unchanged.
  if (line->writes.size() >= line->failAfter) return Error{line->failure};
  if (high) line->nowNs += line->slowRiseNs;
  line->writes.push_back({line->nowNs, high});
  return std::nullopt;
}

std::string ms(std::int64_t ns) {
  char buf[32];
  if (ns % 1'000'000 == 0)
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(ns / 1'000'000));
  else
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ns) / 1e6);
  return buf;
}

}  // namespace

gpio::Output output(FakeLine& line) { return gpio::Output{&line, &driveFake}; }

Clock clock(FakeLine& line) {
  return Clock{[&line] { return toTimespec(line.nowNs); },
               [&line](const timespec& deadline) {
                 if (line.onSleep) line.onSleep();
                 const std::int64_t d = toNs(deadline);
                 std::int64_t now = line.nowNs;
                 // Time only moves forward: a deadline already passed changes nothing, and a
                 // failed exchange reloads now and tries again.
                 while (now < d && !line.nowNs.compare_exchange_weak(now, d)) {
                 }
               }};
}

IR fakeTransmitter(FakeLine& line) {
  return NewIR([&line] { return Result<gpio::Output>(output(line)); }, clock(line));
}

std::string phaseList(const FakeLine& line) {
  std::string out;
  const auto& w = line.writes;
  // High at 0, low at 3, high at 4 and low at 5 ms, with the clock at 7, give "3/1 1/2".
  for (std::size_t i = 0; i + 1 < w.size(); i += 2) {
    const std::int64_t end = i + 2 < w.size() ? w[i + 2].ns : line.nowNs.load();
    if (!out.empty()) out += ' ';
    if (!w[i].high || w[i + 1].high) out += std::string("(") + (w[i].high ? "1" : "0") + (w[i + 1].high ? "1" : "0") + ")";
    out += ms(w[i + 1].ns - w[i].ns) + "/" + ms(end - w[i + 1].ns);
  }
  if (w.size() % 2 != 0) out += std::string(out.empty() ? "" : " ") + (w.back().high ? "high" : "low") + " left";
  return out;
}

}  // namespace tavo::testing
