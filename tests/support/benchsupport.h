/*
** Benchmark support: a console reporter that prints, after the usual table,
** each benchmark's median real time against a floor benchmark of the same
** run (and against its goal, when one is given), and a main that interleaves
** repetitions at random so that a change of machine load weighs on every
** benchmark alike.
*/
#ifndef TARVIK_BENCHSUPPORT_H
#define TARVIK_BENCHSUPPORT_H

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace tt {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // floorName: the benchmark (function name) the others are divided by;
  // goals: the largest ratio each benchmark should reach; perSecond also
  // prints how many a second each median allows.
  RatioReporter(std::string floorName, std::string floorText, std::map<std::string, double> goals = {},
                bool perSecond = false)
      : floor_(std::move(floorName)), floorText_(std::move(floorText)), goals_(std::move(goals)), perSecond_(perSecond) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        // Kept in nanoseconds whatever unit the benchmark reports in.
        medians_[r.run_name.function_name] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    auto floor = medians_.find(floor_);
    if (floor == medians_.end() || floor->second <= 0) return;
    printf("\nmedian real time against the floor (%s, %.0f ns):\n", floorText_.c_str(), floor->second);
    for (const auto& m : medians_) {
      printf("  %-26s %10.0f ns  %5.2fx", m.first.c_str(), m.second, m.second / floor->second);
      if (perSecond_) printf("  %9.0f a second", 1e9 / m.second);
      auto g = goals_.find(m.first);
      if (g != goals_.end()) printf("  (goal %.0fx)", g->second);
      printf("\n");
    }
  }

 private:
  std::string floor_, floorText_;
  std::map<std::string, double> goals_;
  bool perSecond_;
  std::map<std::string, double> medians_;
};

// Runs the registered benchmarks with random interleaving of repetitions
// (unless the command line says otherwise) and prints the ratios last.
inline int RunWithRatios(int argc, char** argv, RatioReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; i++) given = given || strncmp(argv[i], interleave, 38) == 0;
  if (!given) args.insert(args.begin() + 1, interleave);
  int n = (int)args.size();
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  return 0;
}

}  // namespace tt

#endif
