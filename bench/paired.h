// What the benchmarks share: a library call timed in pairs with its floor,
// the medians of the repetitions, and the table of ratios printed from them.
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// Capacity of every result buffer.
constexpr std::uint32_t kCapacity = 4096;

inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One iteration is one library call and one floor call, in alternating
// order, each timed on its own (wall clock and thread CPU time), so that a
// noisy, shared machine disturbs both sides alike. Reports the mean time per
// call of each side and their ratios as counters.
inline void paired(benchmark::State &state, const std::function<bool(Bytes &)> &library,
                   const std::function<bool(Bytes &)> &floor) {
  double wall[2] = {0, 0}; // library, floor
  double cpu[2] = {0, 0};
  Bytes out;
  bool libraryFirst = true;
  bool failed = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2 && !failed; ++turn) {
      const int side = (turn == 0) == libraryFirst ? 0 : 1;
      out.resize(kCapacity);
      const double cpuStart = thread_cpu_seconds();
      const auto wallStart = std::chrono::steady_clock::now();
      failed = !(side == 0 ? library(out) : floor(out));
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - wallStart;
      cpu[side] += thread_cpu_seconds() - cpuStart;
      wall[side] += elapsed.count();
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
    if (failed) {
      state.SkipWithError("operation failed");
      break;
    }
    libraryFirst = !libraryFirst;
  }
  const double calls = static_cast<double>(state.iterations());
  if (failed || calls == 0) {
    return;
  }
  state.counters["library_us"] = wall[0] / calls * 1e6;
  state.counters["floor_us"] = wall[1] / calls * 1e6;
  state.counters["ratio"] = wall[0] / wall[1];
  state.counters["library_cpu_us"] = cpu[0] / calls * 1e6;
  state.counters["floor_cpu_us"] = cpu[1] / calls * 1e6;
  state.counters["cpu_ratio"] = cpu[0] / cpu[1];
}

// Before anything is timed: library and floor give the same bytes, and
// those are expected when given. Says on standard error which operation of
// which program differs.
inline bool sides_agree(const char *program, const std::string &operation,
                        const std::function<bool(Bytes &)> &library,
                        const std::function<bool(Bytes &)> &floor, const Bytes *expected = nullptr) {
  Bytes fromLibrary(kCapacity);
  Bytes fromFloor(kCapacity);
  if (!library(fromLibrary) || !floor(fromFloor) || fromLibrary != fromFloor ||
      (expected != nullptr && fromLibrary != *expected)) {
    std::fprintf(stderr, "%s: library and floor %s differently\n", program, operation.c_str());
    return false;
  }
  return true;
}

// The console report, which also keeps the medians of the repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  // Colours only on a terminal, so that a saved report stays plain text.
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) == 1 ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians.emplace_back(run.run_name.function_name, run.counters);
      }
    }
  }
  std::vector<std::pair<std::string, benchmark::UserCounters>> medians;
};

// The medians side by side: library, floor and their ratio, in wall clock
// and CPU time. Benchmarks that have no floor (no "floor_us" counter) show
// the library's time alone.
inline void print_ratios(const MedianReporter &reporter, const char *title) {
  if (reporter.medians.empty()) {
    std::printf("\nno medians: the summary needs at least two repetitions\n");
    return;
  }
  std::printf("\n%s\n", title);
  std::printf("%-18s %10s %10s %7s %13s %13s %7s\n", "operation", "library", "floor", "ratio",
              "library cpu", "floor cpu", "ratio");
  for (const auto &[name, counters] : reporter.medians) {
    const auto value = [&counters = counters](const char *counter) {
      const auto found = counters.find(counter);
      return found == counters.end() ? 0.0 : found->second.value;
    };
    if (counters.find("floor_us") == counters.end()) {
      std::printf("%-18s %10.1f\n", name.c_str(), value("library_us"));
    } else {
      std::printf("%-18s %10.1f %10.1f %7.3f %13.1f %13.1f %7.3f\n", name.c_str(), value("library_us"),
                  value("floor_us"), value("ratio"), value("library_cpu_us"), value("floor_cpu_us"),
                  value("cpu_ratio"));
    }
  }
}

// Google Benchmark's set-up with this project's defaults (20 repetitions,
// aggregates only), which options on the command line override. False on an
// option it does not know.
inline bool initialize(int argc, char **argv) {
  static std::string repetitions = "--benchmark_repetitions=20";
  static std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::vector<char *> args{argv[0], repetitions.data(), aggregates.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

} // namespace bench

#endif
