// Address-pattern matching: the project's matcher beside liblo's
// lo_pattern_match, on the same pattern/address table, in the same run.
//
// The two do not agree on every pattern: liblo lets '*' run across '/',
// ours keeps every wildcard inside one part of the address, as the
// dispatcher's registry expects. The table prints both answers; the
// timing is compared either way.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.hpp"
#include "osc/match.hpp"

#if TAVO_HAVE_LIBLO
#include <lo/lo_lowlevel.h>
#endif

namespace {

// The service's registry: every address a message can reach.
const std::vector<std::string> kRegistry = {
    "/tavo/amp/input/tape", "/tavo/amp/input/md",  "/tavo/amp/input/cd",    "/tavo/amp/input/cdr",
    "/tavo/amp/input/dvd",  "/tavo/amp/input/hdd", "/tavo/amp/input/video", "/tavo/amp/vol/up",
    "/tavo/amp/vol/down",   "/tavo/amp/vol/mute",  "/tavo/amp/vol/unmute",  "/tavo/amp/power/on",
    "/tavo/amp/power/off",  "/tavo/amp/code",      "/tavo/amp/halt",
};

// One benchmark iteration matches the pattern against every address listed, so a sweep's time
// covers all 15 matches together.
struct Case {
  std::string name;
  std::string pattern;
  std::vector<std::string> addresses;  // one, or the whole registry for a sweep
  bool service;                        // the service's own addresses: held to 1 us
};

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::vector<Case> cases() {
  std::vector<Case> t;
  // Shorthand for a case with a single address; the sweeps below fill in the struct directly.
  auto one = [&](std::string name, std::string p, std::string a, bool svc) {
    t.push_back({std::move(name), std::move(p), {std::move(a)}, svc});
  };
  one("svc-exact-hit", "/tavo/amp/vol/up", "/tavo/amp/vol/up", true);
  one("svc-exact-miss", "/tavo/amp/vol/up", "/tavo/amp/vol/unmute", true);
  one("svc-star", "/tavo/amp/input/*", "/tavo/amp/input/video", true);
  one("svc-star-miss", "/tavo/amp/input/*", "/tavo/amp/vol/down", true);
  one("svc-braces", "/tavo/amp/vol/{up,down,mute,unmute}", "/tavo/amp/vol/unmute", true);
  one("svc-set", "/tavo/amp/input/[cd]*", "/tavo/amp/input/dvd", true);
  // The negated set takes exactly one character other than f, so "on" matches while "off" would
  // not.
  one("svc-not-set", "/tavo/amp/power/o[!f]", "/tavo/amp/power/on", true);
  one("svc-every-part", "/*/*/*/*", "/tavo/amp/power/off", true);
  // The literal is split so that two question marks never stand directly before the slash, a
  // sequence that can be read as a trigraph for a backslash. Joined, the pattern ends in three
  // question marks, a slash and two more, which fits "vol/up".
  one("svc-question", "/tavo/amp/?" "?" "?/?" "?", "/tavo/amp/vol/up", true);
  t.push_back({"svc-sweep-exact", "/tavo/amp/vol/up", kRegistry, true});
  t.push_back({"svc-sweep-star", "/tavo/amp/input/*", kRegistry, true});
  // Five of the 15 addresses match: up, down and unmute under vol, on and off under power. The set
  // turns away mute by its first letter.
  t.push_back({"svc-sweep-mixed", "/tavo/amp/{vol,power}/[!m]*", kRegistry, true});

  // Patterns built to hurt a backtracking matcher, and long inputs.
  one("patho-stars-5", "/" + repeat("*a", 5) + "*b", "/" + std::string(30, 'a'), false);
  // The address has no b, so the match must fail, but a plain backtracker finds that out only
  // after trying every placement of the seven "*a" pairs on 30 letters, 2,035,800 of them. With
  // five pairs it is 142,506.
  one("patho-stars-7", "/" + repeat("*a", 7) + "*b", "/" + std::string(30, 'a'), false);
  one("patho-star-long", "/*x", "/" + std::string(4000, 'a'), false);
  one("patho-questions", "/" + std::string(250, '?'), "/" + std::string(250, 'q'), false);
  {
    // Builds "alt0," to "alt63,", so the right choice, "vol", comes last of 65.
    std::string alts;
    for (int i = 0; i < 64; ++i) alts += "alt" + std::to_string(i) + ",";
    one("patho-braces-64", "/tavo/amp/{" + alts + "vol}/up", "/tavo/amp/vol/up", false);
  }
  // Only the final range, u-v, contains the v of "vol"; the 60 ranges before it all miss.
  one("patho-set-ranges", "/tavo/amp/[" + repeat("a-bd-ef-g", 20) + "u-v]ol/up", "/tavo/amp/vol/up", false);
  one("patho-deep", repeat("/*", 64), repeat("/ab", 64), false);
  // The brace is never closed, so this case covers a malformed pattern.
  one("patho-unclosed", "/tavo/amp/vol/{up,down", "/tavo/amp/vol/up", false);
  return t;
}

// Returns the number of addresses hit, which serves both the printed table and, as a value to
// keep, the timed loop.
int matchOurs(const Case& c) {
  int n = 0;
  for (const std::string& a : c.addresses) n += tavo::osc::matches(c.pattern, a) ? 1 : 0;
  return n;
}

void benchOurs(benchmark::State& state, const Case& c) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(matchOurs(c));
}

#if TAVO_HAVE_LIBLO
int matchLiblo(const Case& c) {
  int n = 0;
  // The arguments go in the opposite order to ours: address first, then pattern. Any nonzero
  // answer counts as a hit.
  for (const std::string& a : c.addresses) n += lo_pattern_match(a.c_str(), c.pattern.c_str()) != 0 ? 1 : 0;
  return n;
}

void benchLiblo(benchmark::State& state, const Case& c) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(matchLiblo(c));
}
#else
// Keeps main's registration identical with and without liblo; the case is reported as skipped
// rather than left out.
void benchLiblo(benchmark::State& state, const Case&) {
  state.SkipWithError("skipped: liblo was not found when this was built (install liblo-dev and rebuild)");
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if !TAVO_HAVE_LIBLO
  std::printf("liblo was not found when this was built: its cases are skipped (install liblo-dev and rebuild)\n");
#endif
  static const std::vector<Case> table = cases();
  std::printf("| case | addresses | matched by ours | matched by liblo |\n|---|---:|---:|---:|\n");
  // Both matchers run once here, untimed, so the table of answers is printed before any timing
  // starts.
  for (const Case& c : table) {
#if TAVO_HAVE_LIBLO
    const std::string peer = std::to_string(matchLiblo(c));
#else
    const std::string peer = "-";
#endif
    std::printf("| %s | %zu | %d | %s |\n", c.name.c_str(), c.addresses.size(), matchOurs(c), peer.c_str());
    benchmark::RegisterBenchmark(("match/ours/" + c.name).c_str(), benchOurs, c);
    benchmark::RegisterBenchmark(("match/liblo/" + c.name).c_str(), benchLiblo, c);
  }
  tavo::bench::PairReporter reporter;
  // A false result ends the program with status 2 before any pair is printed, whereas a missed
  // target still exits with 0.
  if (!tavo::bench::runInterleaved(argc, argv, reporter)) return 2;
  std::printf("\n## Matching: ours beside liblo's lo_pattern_match (sweep: one pattern over the 15 registered addresses)\n");
  reporter.printPairs("match", "liblo", [](const std::string& name, double o, double l) {
    // Tests for the prefix only, so the name of a new case decides whether the absolute limit
    // applies to it.
    const bool service = name.rfind("svc-", 0) == 0;
    const bool notSlower = o <= l;
    // The times are in nanoseconds, so 1000 is the 1 us limit. With ours at 1200 and liblo at
    // 1500, a "patho-" case is met but an "svc-" case is missed, because it must pass both tests.
    const bool fast = !service || o <= 1000;
    std::string target = service ? "<= liblo, <= 1 us" : "<= liblo";
    return (notSlower && fast ? "met (" : "MISSED (") + target + ")";
  });
  return 0;
}
