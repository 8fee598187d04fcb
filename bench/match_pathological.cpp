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

struct Case {
  const char* name;
  std::string pattern;
};

std::vector<Case> cases() {
  const std::string amp = "/tavo/amp/";
  std::string choices = "{";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) choices += ',';
    choices.append(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
  }
  choices += "}";
  return {
      {"plain", "/tavo/amp/vol/up"},
      {"100_stars", amp + repeat("*", 100)},
      {"100_stars_per_part", repeat("/" + repeat("*", 100), 4)},
      {"star_letter_x50", amp + "vol/" + repeat("*u", 50) + "*x"},
      {"64_brace_groups", amp + repeat("{vol,input,power,code,halt,v,o,l}", 64)},
      {"64_empty_choice_groups", amp + "vol/" + repeat("{,u,p}", 64)},
      {"64_sets", amp + repeat("[a-z]", 64)},
      {"64_negated_sets", amp + "vol/" + repeat("[!x]", 64)},
      {"100_questions", amp + repeat("?", 100)},
      {"4000_choices", amp + "vol/" + choices},
      {"everything_x20", repeat("/{tavo,t*}", 1) + repeat("*?[a-z]{a,m,p}", 20)},
      {"max_size_stars", "/" + repeat("*", kMaxPattern)},
      {"max_size_parts", repeat("/*", kMaxPattern / 2)},
      {"max_size_choices", amp + "{" + repeat("a,", kMaxPattern / 2 - 8) + "vol}/up"},
      {"max_size_unclosed_set", amp + "vol/*" + repeat("[", kMaxPattern / 2)},
  };
}

void matchAll(benchmark::State& state, const std::string& pattern) {
  const std::vector<std::string> addresses = registry();
  int hits = 0;
  for (auto _ : state) {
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

int main(int argc, char** argv) {
  for (const Case& c : cases()) {
    benchmark::RegisterBenchmark(c.name, [p = c.pattern](benchmark::State& s) { matchAll(s, p); });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
