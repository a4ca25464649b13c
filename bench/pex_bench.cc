// SPDX-License-Identifier: MIT
// What it costs to start one child and wait for it: pex_run_single, with the
// programs' own flags and with a lookup along "PATH", against the raw ways
// of doing the same (vfork + execv + waitpid, posix_spawn, fork + execv),
// each in a small parent and in a parent that holds 2 GiB of touched memory.
// The child is a static program that only exits, so the figures are the
// price of process creation and nothing else.
//
// Wall-clock time per child: the work happens in the kernel and the child,
// not in this process's CPU time. bench/run-pex-bench.sh builds and runs it.

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/raw_spawn.h"
#include "pipeline/pex.h"

namespace {

using namespace raw_spawn;

// The large parent: anonymous memory with every page written, so that the
// page tables that fork has to copy are all there. Kept across benchmarks
// and dropped when a small-parent benchmark comes next.
constexpr std::size_t ballast_bytes = std::size_t{2} << 30;
void *ballast = nullptr;

bool hold_ballast(bool wanted) {
  if (wanted && ballast == nullptr) {
    void *memory =
        mmap(nullptr, ballast_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
      return false;
    long page = sysconf(_SC_PAGESIZE);
    for (std::size_t offset = 0; offset < ballast_bytes; offset += static_cast<std::size_t>(page))
      static_cast<volatile char *>(memory)[offset] = 1;
    ballast = memory;
  } else if (!wanted && ballast != nullptr) {
    munmap(ballast, ballast_bytes);
    ballast = nullptr;
  }
  return true;
}

// Each way returns the child's raw wait status, or -1.

int run_single(int stage_flags) {
  int status = -1;
  int error_number = 0;
  const char *message = pex_run_single(stage_flags, exit_only, child_argv, "vex-bench", nullptr,
                                       nullptr, &status, &error_number);
  return message == nullptr ? status : -1;
}

// The programs' own flags: the tool by the path found, ended with its
// parent.
int with_pex_run_single() { return run_single(PEX_FINAL | PEX_END_WITH_PARENT); }

// Other callers' usual flags: a name looked up along "PATH" (here a path
// that holds a "/", run directly, as execv would).
int with_pex_run_single_lookup() { return run_single(PEX_FINAL | PEX_LOOKUP_PATH); }

void start_children(benchmark::State &state, int (*start)(), bool large_parent) {
  if (!hold_ballast(large_parent)) {
    state.SkipWithError("cannot map the 2 GiB of the large parent");
    return;
  }
  for (auto _ : state) {
    if (start() != 0) {
      state.SkipWithError("the child did not run and exit with 0");
      break;
    }
  }
}

const way ways[] = {
    {"pex_run_single", with_pex_run_single},
    {"pex_run_single_lookup", with_pex_run_single_lookup},
    {"vfork_execv_waitpid", with_vfork},
    {"posix_spawn", with_posix_spawn},
    {"fork_execv", with_fork},
};
constexpr int way_count = sizeof ways / sizeof ways[0];
const char *const parents[] = {"parent_small", "parent_2GiB"};

std::string case_name(int parent, int w) {
  return std::string(parents[parent]) + "/" + ways[w].name;
}

// Shows every run on the console once under one header, and keeps the time
// per child of each round, in microseconds.
class Collector : public benchmark::ConsoleReporter {
public:
  Collector() : ConsoleReporter(isatty(1) ? OO_Color : OO_None) {}
  bool ReportContext(const Context &context) override {
    if (shown_context_)
      return true;
    shown_context_ = true;
    return ConsoleReporter::ReportContext(context);
  }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration)
        last_ = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the last run reported, or -1 when it failed; then forgets it.
  double take() {
    double t = last_;
    last_ = -1;
    return t;
  }

private:
  bool shown_context_ = false;
  double last_ = -1;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

// Runs `--rounds=N` rounds (default 30). In each round every case runs once,
// the small parent's cases and the large parent's in turn (the order of the
// two halves alternates between rounds, and the ways within a half are
// shuffled), so that cases compared with each other are measured close
// together in time. The goals use the median over the rounds of the ratio
// measured within each round, which other work on the machine disturbs
// least. The exit status is 1 when a goal is missed.
int main(int argc, char **argv) {
  int rounds = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
      for (int k = i; k + 1 < argc; ++k)
        argv[k] = argv[k + 1];
      --argc;
      --i;
    }
  }
  for (int parent = 0; parent < 2; ++parent)
    for (int w = 0; w < way_count; ++w)
      benchmark::RegisterBenchmark(case_name(parent, w).c_str(), start_children, ways[w].start,
                                   parent == 1)
          ->UseRealTime()
          ->MinTime(0.05)
          ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  Collector collector;
  std::mt19937 shuffle(12345);
  std::vector<double> times[2][way_count];
  for (int round = 0; round < rounds; ++round) {
    for (int half = 0; half < 2; ++half) {
      int parent = (round + half) % 2;
      int order[way_count];
      for (int w = 0; w < way_count; ++w)
        order[w] = w;
      std::shuffle(order, order + way_count, shuffle);
      for (int w : order) {
        benchmark::RunSpecifiedBenchmarks(&collector, "^" + case_name(parent, w) + "/");
        times[parent][w].push_back(collector.take());
      }
    }
  }
  benchmark::Shutdown();
  hold_ballast(false);

  for (auto &per_parent : times)
    for (auto &samples : per_parent)
      for (double t : samples)
        if (t < 0) {
          std::printf("a case failed; no figures\n");
          return 1;
        }

  std::printf("\n%-24s %14s %9s %14s %9s\n", "microseconds per child", "small: median", "min",
              "2 GiB: median", "min");
  for (int w = 0; w < way_count; ++w)
    std::printf("%-24s %14.1f %9.1f %14.1f %9.1f\n", ways[w].name, median(times[0][w]),
                *std::min_element(times[0][w].begin(), times[0][w].end()), median(times[1][w]),
                *std::min_element(times[1][w].begin(), times[1][w].end()));

  // The median over the rounds of a ratio taken within each round.
  auto ratio = [&](int pa, int wa, int pb, int wb) {
    std::vector<double> r;
    for (int i = 0; i < rounds; ++i)
      r.push_back(times[pa][wa][i] / times[pb][wb][i]);
    return median(r);
  };
  const int pex = 0, lookup = 1, vfork_way = 2, spawn_way = 3, fork_way = 4;
  std::printf("\nmedian ratios over %d rounds\n", rounds);
  for (int parent = 0; parent < 2; ++parent)
    std::printf("%s: pex_run_single_lookup / vfork+execv+waitpid %.3f, fork_execv / "
                "pex_run_single %.2f\n",
                parents[parent], ratio(parent, lookup, parent, vfork_way),
                ratio(parent, fork_way, parent, pex));

  struct goal {
    const char *text;
    double value;
    bool at_most; // else at least
    double limit;
  };
  const goal goals[] = {
      {"pex_run_single / vfork+execv+waitpid, small parent", ratio(0, pex, 0, vfork_way), true,
       1.05},
      {"pex_run_single / vfork+execv+waitpid, 2 GiB parent", ratio(1, pex, 1, vfork_way), true,
       1.05},
      {"pex_run_single / posix_spawn, small parent", ratio(0, pex, 0, spawn_way), true, 0.80},
      {"pex_run_single / posix_spawn, 2 GiB parent", ratio(1, pex, 1, spawn_way), true, 0.80},
      {"pex_run_single, 2 GiB parent / small parent", ratio(1, pex, 0, pex), true, 1.10},
      {"fork+execv / pex_run_single, 2 GiB parent", ratio(1, fork_way, 1, pex), false, 50.0},
  };
  int missed = 0;
  std::printf("\n");
  for (const goal &g : goals) {
    bool met = g.at_most ? g.value <= g.limit : g.value >= g.limit;
    missed += !met;
    std::printf("%s %s: %.3f (goal %s %.2f)\n", met ? "met   " : "MISSED", g.text, g.value,
                g.at_most ? "<=" : ">=", g.limit);
  }
  return missed ? 1 : 0;
}
