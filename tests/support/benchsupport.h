/*
** Benchmark support: a console reporter that prints, after the usual table,
** each benchmark's median real time against a floor benchmark of the same
** run (and against its goal, when one is given), and a main that interleaves
** repetitions at random so that a change of machine load weighs on every
** benchmark alike; and a reporter for two programs measured side by side.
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

// Pairs of benchmarks run side by side, "NAME/new" and "NAME/old": after
// the usual table, each pair's median real time and median counters, and
// new against old.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      Medians& m = medians_[r.run_name.function_name];
      m.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& c : r.counters) m.counters[c.first] = c.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintPairs() const {
    bool header = false;
    for (const auto& n : medians_) {
      size_t slash = n.first.rfind("/new");
      if (slash == std::string::npos || slash + 4 != n.first.size()) continue;
      std::string name = n.first.substr(0, slash);
      auto old = medians_.find(name + "/old");
      if (old == medians_.end()) continue;
      if (!header) printf("\nmedians, new program against the other (new/old):\n");
      header = true;
      Line(name, "real time (s)", n.second.seconds, old->second.seconds);
      for (const auto& c : n.second.counters) {
        auto o = old->second.counters.find(c.first);
        if (o != old->second.counters.end()) Line(name, c.first, c.second, o->second);
      }
    }
  }

 private:
  struct Medians {
    double seconds = 0;
    std::map<std::string, double> counters;
  };
  static void Line(const std::string& name, const std::string& what, double now, double before) {
    printf("  %-24s %-20s %12.6g %12.6g", name.c_str(), what.c_str(), now, before);
    if (before > 0) printf("  %6.2f", now / before);
    printf("\n");
  }
  std::map<std::string, Medians> medians_;
};

// Runs the registered benchmarks with random interleaving of repetitions
// (unless the command line says otherwise); 1 for an unknown argument.
inline int RunInterleaved(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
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
  return 0;
}

// The same, with the ratios against the floor printed last.
inline int RunWithRatios(int argc, char** argv, RatioReporter& reporter) {
  int rc = RunInterleaved(argc, argv, reporter);
  if (rc == 0) reporter.PrintRatios();
  return rc;
}

}  // namespace tt

#endif
