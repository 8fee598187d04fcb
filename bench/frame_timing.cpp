// Frame timing: how much longer than nominal each phase of a frame lasts,
// for the transmitter and for reference ways of sleeping, side by side.
//
// Every variant drives its own simulated line through a recorder that keeps
// the moment of each write, and sends the same codes (a scrambled walk over
// all 4096 codes). The variants take turns in rounds, one at a time, each on
// a thread of its own so that a timer slack set by one never reaches
// another. A shared machine's wake-ups drift from minute to minute, so only
// figures from one run compare; the ratios are the median of the per-round
// ratios.
//
//   transmitter   tavo::sendCode (sets its thread's timer slack to 1 ns)
//   careful       absolute CLOCK_MONOTONIC deadline counted from each write,
//                 timer slack 1 ns
//   abs-slack50   the same deadlines at the default timer slack
//   rel-slack1    a relative clock_nanosleep per phase, timer slack 1 ns
//   naive         std::this_thread::sleep_for per phase, default timer slack
//   transmitter-nice-N  with --nice N: the transmitter on a thread at that
//                 nice value (what a unit's Nice= gives the service)
//
// Measured: every high phase and every low phase but the trailer's (which
// ends when the next frame begins). A frame is at risk when any of those
// phases is more than 25 % over its length (for a 0 bit's low: longer than
// 1.25 ms, where a receiver may start to read a 1).

#include <sys/prctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "gpio/sim_line.hpp"
#include "transmitter/frame.hpp"
#include "transmitter/ir.hpp"

namespace {

using tavo::kFramePhases;

constexpr int kDefaultFrames = 400;
constexpr int kFramesPerRound = 10;  // by default: a round takes about 3 s, short beside the spells of noise on a shared machine
constexpr double kRiskFactor = 1.25;

std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Forwards each write to a simulated line and keeps the moment it returned.
struct Recorder {
  tavo::gpio::SimLine line;
  tavo::gpio::Output inner;
  std::vector<std::int64_t> marks;  // reserved up front: no allocation while timing
};

timespec monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

tavo::Failure driveRecorded(void* self, bool high) {
  auto* r = static_cast<Recorder*>(self);
  tavo::Failure f = tavo::gpio::drive(r->inner, high);
  if (r->marks.size() < r->marks.capacity()) r->marks.push_back(ns(monotonicNow()));
  return f;
}

// Drives and returns the moment the write returned, from which a phase counts.
timespec driveAt(const tavo::gpio::Output& out, bool high) {
  (void)tavo::gpio::drive(out, high);
  return monotonicNow();
}

// The code of frame `k`: multiplying by an odd number and adding a constant
// permutes 0..4095, and neighbours differ in many bits.
std::int64_t codeOf(int k) { return (static_cast<std::int64_t>(k) * 2477 + 0x5A5) & 0xFFF; }

enum class Kind { Transmitter, Careful, AbsDefaultSlack, RelTight, Naive };

timespec plusMs(timespec t, int ms) {
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
  if (t.tv_nsec >= 1'000'000'000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1'000'000'000L;
  }
  return t;
}

void sleepUntil(const timespec& deadline) {
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void sleepFor(int ms) {
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

struct Variant {
  std::string name;
  Kind kind;
  int nice = 0;  // set on its thread when not 0
  Recorder rec;
  tavo::gpio::Output out;
  tavo::IR ir;  // Transmitter only
  unsigned long slackNs = 0;  // the thread's timer slack, read after its frames
  int niceSeen = 0;           // and its nice value

  std::mutex mutex;
  std::condition_variable cv;
  int first = 0, count = 0;  // the job: frames first .. first+count-1
  bool pending = false, quit = false;
  std::thread thread;
};

void sendFrame(Variant& v, std::int64_t code) {
  switch (v.kind) {
    case Kind::Transmitter:
      tavo::sendCode(v.ir, code);
      return;
    case Kind::Careful:
    case Kind::AbsDefaultSlack:
      for (const tavo::Phase& p : tavo::framePhases(code)) {
        sleepUntil(plusMs(driveAt(v.out, true), p.highMs));
        sleepUntil(plusMs(driveAt(v.out, false), p.lowMs));
      }
      return;
    case Kind::RelTight:
      for (const tavo::Phase& p : tavo::framePhases(code)) {
        (void)tavo::gpio::drive(v.out, true);
        sleepFor(p.highMs);
        (void)tavo::gpio::drive(v.out, false);
        sleepFor(p.lowMs);
      }
      return;
    case Kind::Naive:
      for (const tavo::Phase& p : tavo::framePhases(code)) {
        (void)tavo::gpio::drive(v.out, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(p.highMs));
        (void)tavo::gpio::drive(v.out, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(p.lowMs));
      }
      return;
  }
}

void work(Variant& v) {
  if (v.kind == Kind::Careful || v.kind == Kind::RelTight) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Linux keeps a nice value per thread: this one alone runs at it.
  if (v.nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), v.nice);
  for (;;) {
    std::unique_lock lock(v.mutex);
    v.cv.wait(lock, [&] { return v.pending || v.quit; });
    if (v.quit) return;
    const int first = v.first, count = v.count;
    lock.unlock();
    for (int k = first; k < first + count; ++k) sendFrame(v, codeOf(k));
    v.slackNs = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
    v.niceSeen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    lock.lock();
    v.pending = false;
    v.cv.notify_all();
  }
}

// Runs frames first .. first+count-1 on the variant's thread and waits.
void runJob(Variant& v, int first, int count) {
  v.rec.marks.clear();
  v.rec.marks.reserve(static_cast<std::size_t>(count) * 2 * kFramePhases);
  std::unique_lock lock(v.mutex);
  v.first = first;
  v.count = count;
  v.pending = true;
  v.cv.notify_all();
  v.cv.wait(lock, [&] { return !v.pending; });
}

struct Sample {
  int round, frame, phase;  // phase: 2p for phase p's high, 2p+1 for its low
  int nominalUs;
  double overUs;            // measured minus nominal
};

struct Stats {
  std::vector<double> over;  // overshoot of every measured phase, microseconds
  std::vector<Sample> samples;
  long shortPhases = 0;
  long framesAtRisk = 0;
  long frames = 0;
};

// Adds the frames just recorded by `v` (first .. first+count-1) to `s`.
void collect(const Variant& v, int round, int first, int count, Stats& s) {
  const std::vector<std::int64_t>& m = v.rec.marks;
  if (m.size() != static_cast<std::size_t>(count) * 2 * kFramePhases) {
    std::fprintf(stderr, "frame_timing: %s recorded %zu writes, expected %zu\n", v.name.c_str(), m.size(),
                 static_cast<std::size_t>(count) * 2 * kFramePhases);
    std::exit(1);
  }
  for (int f = 0; f < count; ++f) {
    const auto phases = tavo::framePhases(codeOf(first + f));
    const std::size_t base = static_cast<std::size_t>(f) * 2 * kFramePhases;
    bool risk = false;
    auto add = [&](int phase, std::int64_t measuredNs, int nominalMs) {
      const std::int64_t nominalNs = std::int64_t{nominalMs} * 1'000'000;
      if (measuredNs < nominalNs) ++s.shortPhases;
      if (static_cast<double>(measuredNs) > kRiskFactor * static_cast<double>(nominalNs)) risk = true;
      const double over = static_cast<double>(measuredNs - nominalNs) / 1000.0;
      s.over.push_back(over);
      s.samples.push_back(Sample{round, first + f, phase, nominalMs * 1000, over});
    };
    for (std::size_t p = 0; p < kFramePhases; ++p) {
      const std::int64_t rise = m[base + 2 * p], fall = m[base + 2 * p + 1];
      const int at = 2 * static_cast<int>(p);
      add(at, fall - rise, phases[p].highMs);
      if (p + 1 < kFramePhases) add(at + 1, m[base + 2 * p + 2] - fall, phases[p].lowMs);
    }
    ++s.frames;
    if (risk) ++s.framesAtRisk;
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size()));
  return v[std::min(rank, v.size() - 1)];
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: frame_timing [--frames N] [--rounds R] [--nice N] [--samples FILE] [--label TEXT]\n"
               "  --frames N      frames per variant (default %d)\n"
               "  --rounds R      rounds the frames are split into (default: %d frames a round)\n"
               "  --nice N        also run the transmitter on a thread at nice N (below 0 needs root)\n"
               "  --samples FILE  write every measured phase as a line\n"
               "                  \"variant round frame phase nominal_us overshoot_us\"\n"
               "  --label TEXT    a heading for the report\n",
               kDefaultFrames, kFramesPerRound);
}

// A whole decimal number; anything else ends with the usage.
int number(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
    usage(stderr);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = kDefaultFrames, rounds = 0, nice = 0;
  std::string samplesPath, label;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--frames") frames = number(value());
    else if (a == "--rounds") rounds = number(value());
    else if (a == "--nice") nice = number(value());
    else if (a == "--samples") samplesPath = value();
    else if (a == "--label") label = value();
    else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (rounds == 0) rounds = (frames + kFramesPerRound - 1) / kFramesPerRound;
  if (frames < 1 || rounds < 1) {
    usage(stderr);
    return 2;
  }
  rounds = std::min(rounds, frames);

  // sendCode prints a console line per frame; the report keeps the real
  // standard output and the console lines go nowhere.
  const int report = ::dup(STDOUT_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report < 0 || devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) {
    std::perror("frame_timing: redirect standard output");
    return 1;
  }
  ::close(devNull);

  const unsigned long mainSlack = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));

  struct Wanted {
    std::string name;
    Kind kind;
    int nice;
  };
  std::vector<Wanted> kinds = {
      {"transmitter", Kind::Transmitter, 0}, {"careful", Kind::Careful, 0},   {"abs-slack50", Kind::AbsDefaultSlack, 0},
      {"rel-slack1", Kind::RelTight, 0},     {"naive", Kind::Naive, 0},
  };
  std::string niceName;
  if (nice != 0) {
    // Try it on a thread first: raising priority needs the right to.
    int got = 0;
    std::thread([&] {
      errno = 0;
      got = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0 ? 0 : errno;
    }).join();
    niceName = "transmitter-nice" + std::to_string(nice);
    if (got == 0)
      kinds.push_back({niceName, Kind::Transmitter, nice});
    else
      ::dprintf(report, "(%s skipped: setpriority: %s)\n\n", niceName.c_str(), std::strerror(got));
  }
  const std::size_t kVariants = kinds.size();
  std::vector<std::unique_ptr<Variant>> variants;
  for (const Wanted& w : kinds) {
    auto v = std::make_unique<Variant>();
    v->name = w.name;
    v->kind = w.kind;
    v->nice = w.nice;
    const Kind kind = w.kind;
    tavo::Result<tavo::gpio::SimLine> line = tavo::gpio::openSimLine();
    if (!line) {
      std::fprintf(stderr, "frame_timing: %s\n", line.error().text.c_str());
      return 1;
    }
    v->rec.line = std::move(line).value();
    v->rec.inner = tavo::gpio::output(v->rec.line);
    v->out = tavo::gpio::Output{&v->rec, &driveRecorded};
    if (kind == Kind::Transmitter) {
      v->ir = tavo::NewIR([&] { return tavo::Result<tavo::gpio::Output>(v->out); });
    }
    Variant* raw = v.get();
    v->thread = std::thread([raw] { work(*raw); });
    variants.push_back(std::move(v));
  }

  // One frame each before timing, so every thread has run its first frame
  // (the transmitter sets its slack then) and every page is touched.
  for (auto& v : variants) runJob(*v, 4096, 1);

  std::vector<Stats> total(kVariants);
  std::vector<std::vector<double>> roundP99(kVariants);
  int done = 0;
  for (int r = 0; r < rounds; ++r) {
    const int count = frames / rounds + (r < frames % rounds ? 1 : 0);
    for (std::size_t j = 0; j < kVariants; ++j) {
      const std::size_t i = (j + static_cast<std::size_t>(r)) % kVariants;  // a different one leads each round
      Variant& v = *variants[i];
      runJob(v, done, count);
      Stats round;
      collect(v, r, done, count, round);
      roundP99[i].push_back(percentile(round.over, 0.99));
      collect(v, r, done, count, total[i]);
    }
    done += count;
  }
  for (auto& v : variants) {
    {
      std::lock_guard lock(v->mutex);
      v->quit = true;
    }
    v->cv.notify_all();
    v->thread.join();
  }

  if (!samplesPath.empty()) {
    const tavo::Fd f(::open(samplesPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f.valid()) {
      std::perror(samplesPath.c_str());
      return 1;
    }
    ::dprintf(f.get(), "# variant round frame phase nominal_us overshoot_us\n");
    for (std::size_t i = 0; i < kVariants; ++i)
      for (const Sample& x : total[i].samples)
        ::dprintf(f.get(), "%s %d %d %d %d %.3f\n", variants[i]->name.c_str(), x.round, x.frame, x.phase, x.nominalUs,
                  x.overUs);
  }

  if (!label.empty()) ::dprintf(report, "### %s\n\n", label.c_str());
  ::dprintf(report, "%d frames per variant in %d rounds; %zu phases measured per frame; main thread's timer slack %lu ns\n\n",
               frames, rounds, 2 * kFramePhases - 1, mainSlack);
  ::dprintf(report, "| variant | timer slack | nice | p50 over (us) | p99 over (us) | max over (us) | phases short | frames at risk |\n");
  ::dprintf(report, "|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (std::size_t i = 0; i < kVariants; ++i) {
    const Stats& s = total[i];
    ::dprintf(report, "| %s | %lu ns | %d | %.1f | %.1f | %.1f | %ld | %ld of %ld |\n", variants[i]->name.c_str(),
                 variants[i]->slackNs, variants[i]->niceSeen, percentile(s.over, 0.50), percentile(s.over, 0.99),
                 percentile(s.over, 1.0), s.shortPhases, s.framesAtRisk, s.frames);
  }

  auto ratio = [&](std::size_t a, std::size_t b) {
    if (a >= kVariants || b >= kVariants) return 0.0;
    std::vector<double> r;
    for (std::size_t k = 0; k < roundP99[a].size(); ++k)
      if (roundP99[b][k] > 0) r.push_back(roundP99[a][k] / roundP99[b][k]);
    return median(r);
  };
  constexpr std::size_t tx = 0, careful = 1, absSlack50 = 2, relSlack1 = 3, naive = 4;
  const double txCareful = ratio(tx, careful), txNaive = ratio(tx, naive);
  ::dprintf(report, "\np99 ratios (median of the %d per-round ratios):\n\n", rounds);
  ::dprintf(report, "| ratio of p99s | value | target |\n|---|---:|---|\n");
  ::dprintf(report, "| transmitter / careful | %.2f | <= 1.10: %s |\n", txCareful, txCareful <= 1.10 ? "met" : "MISSED");
  ::dprintf(report, "| transmitter / naive | %.2f | <= 0.80: %s |\n", txNaive, txNaive <= 0.80 ? "met" : "MISSED");
  ::dprintf(report, "| careful / naive | %.2f | |\n", ratio(careful, naive));
  ::dprintf(report, "| rel-slack1 / careful (what the absolute deadline buys) | %.2f | |\n", ratio(relSlack1, careful));
  ::dprintf(report, "| abs-slack50 / careful (what the 1 ns slack buys) | %.2f | |\n", ratio(absSlack50, careful));
  ::dprintf(report, "| naive / rel-slack1 (slack, for relative sleeps) | %.2f | |\n", ratio(naive, relSlack1));
  if (kVariants > 5) {
    ::dprintf(report, "| %s / transmitter (what the nice value buys) | %.2f | |\n", niceName.c_str(), ratio(5, tx));
    ::dprintf(report, "| %s / naive | %.2f | |\n", niceName.c_str(), ratio(5, naive));
  }
  long shortTotal = 0;
  for (const Stats& s : total) shortTotal += s.shortPhases;
  ::dprintf(report, "\nphases shorter than nominal, all variants: %ld (must be 0)\n", shortTotal);
  ::close(report);
  return shortTotal == 0 ? 0 : 1;
}
