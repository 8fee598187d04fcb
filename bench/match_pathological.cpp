// Pathological address patterns against every address the service
// registers: the matcher must finish each match in well under a millisecond
// whatever a sender puts in a pattern (up to a whole datagram of it). Each
// benchmark matches one pattern against all fifteen addresses per iteration;
// the "s_per_match" counter (seconds per match) is the figure to hold
// against 1 ms.
//   build/.../bench/match_pathological [--benchmark_filter=REGEX]

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "osc/match.hpp"
#include "service/commands.hpp"
#include "service/service.hpp"

namespace {

std::vector<std::string> registry() {
  std::vector<std::string> all;
  all.reserve(tavo::kNamedCodes.size() + 2);
  for (const tavo::NamedCode& row : tavo::kNamedCodes) all.emplace_back(row.address);
  all.emplace_back(tavo::kCodeAddress);
  all.emplace_back(tavo::kHaltAddress);
  return all;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The largest pattern a datagram can carry, near enough: 65,535 bytes less
// the tag string and the padding.
constexpr std::size_t kMaxPattern = 65'500;

const std::string kAmp = "/tavo/amp/";

// One group of 4,000 choices of one to seven letters.
std::string manyChoices() {
  std::string choices = "{";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) choices += ',';
    choices.append(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
  }
  return choices + "}";
}

void matchAll(benchmark::State& state, const std::string& pattern) {
  const std::vector<std::string> addresses = registry();
  int hits = 0;
  for ([[maybe_unused]] auto _ : state) {
    for (const std::string& a : addresses) hits += tavo::osc::matches(pattern, a) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  const auto matches = static_cast<double>(state.iterations()) * static_cast<double>(addresses.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(matches));
  // Seconds per match, from the time per iteration.
  state.counters["s_per_match"] = benchmark::Counter(
      static_cast<double>(addresses.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["pattern_bytes"] = static_cast<double>(pattern.size());
}

}  // namespace

BENCHMARK_CAPTURE(matchAll, plain, std::string("/tavo/amp/vol/up"));
BENCHMARK_CAPTURE(matchAll, 100_stars, kAmp + repeat("*", 100));
BENCHMARK_CAPTURE(matchAll, 100_stars_per_part, repeat(std::string("/").append(100, '*'), 4));
BENCHMARK_CAPTURE(matchAll, star_letter_x50, kAmp + "vol/" + repeat("*u", 50) + "*x");
BENCHMARK_CAPTURE(matchAll, 64_brace_groups, kAmp + repeat("{vol,input,power,code,halt,v,o,l}", 64));
BENCHMARK_CAPTURE(matchAll, 64_empty_choice_groups, kAmp + "vol/" + repeat("{,u,p}", 64));
BENCHMARK_CAPTURE(matchAll, 64_sets, kAmp + repeat("[a-z]", 64));
BENCHMARK_CAPTURE(matchAll, 64_negated_sets, kAmp + "vol/" + repeat("[!x]", 64));
BENCHMARK_CAPTURE(matchAll, 100_questions, kAmp + repeat("?", 100));
BENCHMARK_CAPTURE(matchAll, 4000_choices, kAmp + "vol/" + manyChoices());
BENCHMARK_CAPTURE(matchAll, everything_x20, std::string("/{tavo,t*}").append(repeat("*?[a-z]{a,m,p}", 20)));
BENCHMARK_CAPTURE(matchAll, max_size_stars, std::string("/").append(kMaxPattern, '*'));
BENCHMARK_CAPTURE(matchAll, max_size_parts, repeat("/*", kMaxPattern / 2));
BENCHMARK_CAPTURE(matchAll, max_size_choices, kAmp + "{" + repeat("a,", kMaxPattern / 2 - 8) + "vol}/up");
BENCHMARK_CAPTURE(matchAll, max_size_unclosed_set, kAmp + "vol/*" + repeat("[", kMaxPattern / 2));

BENCHMARK_MAIN();
