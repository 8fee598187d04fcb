#pragma once
// Google Benchmark cases that come in pairs, ours and a peer's, named
// "<group>/<side>/<case>". After the run, every pair is printed as one row
// with the median time of each side and their ratio. The repetitions are
// interleaved at random, so both sides of a pair see the same machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace tavo::bench {

// A row's verdict: the text of its target column.
using Verdict = std::function<std::string(const std::string& name, double oursNs, double peerNs)>;

class PairReporter : public benchmark::ConsoleReporter {
 public:
  // Google Benchmark's own lines go to standard error; standard output
  // keeps the tables.
  PairReporter() : ConsoleReporter(OO_Tabular) {
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
  }

  // Keeps every repetition's time; shows only the medians (or the single
  // run, without repetitions) and the failures.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.error_occurred) errors_[r.run_name.function_name] = r.error_message;
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime() * toNs(r.time_unit));
      if (r.error_occurred || r.repetitions <= 1 || r.aggregate_name == "median") shown.push_back(r);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // Prints the pairs of `group` ("<group>/ours/<case>" beside
  // "<group>/<peer>/<case>") as a Markdown table; returns the number of
  // rows whose verdict does not start with "met".
  int printPairs(const std::string& group, const std::string& peer, const Verdict& verdict) const {
    const std::string oursPrefix = group + "/ours/";
    std::printf("\n| case | ours (ns) | %s (ns) | ours / %s | target |\n|---|---:|---:|---:|---|\n", peer.c_str(),
                peer.c_str());
    int missed = 0;
    for (const auto& [name, times] : times_) {
      if (name.rfind(oursPrefix, 0) != 0) continue;
      const std::string c = name.substr(oursPrefix.size());
      std::string peerName = group;
      peerName.append("/").append(peer).append("/").append(c);
      const double ours = median(times);
      auto it = times_.find(peerName);
      if (it == times_.end()) {
        auto err = errors_.find(peerName);
        const std::string why = err != errors_.end() ? err->second : std::string("not run");
        std::printf("| %s | %.1f | skipped | - | %s |\n", c.c_str(), ours, why.c_str());
        continue;
      }
      const double other = median(it->second);
      const std::string v = verdict(c, ours, other);
      if (v.rfind("met", 0) != 0) ++missed;
      std::printf("| %s | %.1f | %.1f | %.3f | %s |\n", c.c_str(), ours, other, ours / other, v.c_str());
    }
    std::printf("\n(median of %zu interleaved repetitions per case)\n", repetitions());
    return missed;
  }

 private:
  static double toNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    return 1;
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  [[nodiscard]] std::size_t repetitions() const {
    std::size_t n = 0;
    for (const auto& [name, t] : times_) n = std::max(n, t.size());
    return n;
  }
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::string> errors_;
};

// Initializes Google Benchmark with interleaved repetitions unless the
// command line says otherwise, runs every case through `reporter`.
inline bool runInterleaved(int argc, char** argv, PairReporter& reporter) {
  std::vector<char*> args;
  args.push_back(argv[0]);
  static char reps[] = "--benchmark_repetitions=12";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char minTime[] = "--benchmark_min_time=0.05";
  args.push_back(reps);
  args.push_back(interleave);
  args.push_back(minTime);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);  // later flags win
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace tavo::bench
