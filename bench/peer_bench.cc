// SPDX-License-Identifier: MIT
// Starting one child and waiting for it: pex_run_single against what a C or
// C++ program would pick instead (posix_spawn, libuv's uv_spawn, GLib's
// g_spawn_sync, Boost.Process's system, a raw vfork or fork with execve),
// each called the way its documentation shows, with default options. The
// child is the static program that only exits (bench/exit_only.c), so the
// figures are the price of making, running and reaping a process and nothing
// else.
//
//   vex_peer_bench [--rounds=N] [--sizes=MIB,MIB,...] [--data=FILE]
//
// For each parent size (MiB of anonymous memory with every page written;
// default 0,256,1024,2048,4096) it holds that memory and runs N rounds
// (default 20); a round runs every way once, in an order shuffled afresh,
// for at least 20 ms of children. A ratio is taken within each round, and
// the goals use the median of those ratios, which the other work on a
// shared machine disturbs least. --data writes, per size and way, the
// median, first and third quartile of the time per child in microseconds,
// for bench/run-peer-bench.sh's plot. The exit status is 1 when a goal is
// missed or a child did not run.
//
// The goals are about the wall-clock time per child. The processor time per
// child (this process's and its reaped children's, user and system) is shown
// beside it: on a machine whose processors are busy with other work, the
// wall-clock time of each start includes waiting for a processor, which
// the processor time does not.

#include <glib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <boost/process.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "bench/raw_spawn.h"
#include "pipeline/pex.h"

namespace {

using namespace raw_spawn;

// Each way starts the child and waits for it: 0 when it ran and exited with
// 0 (the raw ways of bench/raw_spawn.h return the wait status, which is 0
// then too).

int with_pex_run_single() {
  int status = -1;
  int error_number = 0;
  const char *message =
      pex_run_single(PEX_FINAL, exit_only, child_argv, "vex-bench",
                     /*output_name=*/nullptr, /*ERRNAME=*/nullptr, &status, &error_number);
  return message == nullptr && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// libuv: a process handle on the default loop, the loop run until the exit
// callback has closed the handle.
int64_t uv_exit_status = -1;

void on_uv_exit(uv_process_t *process, int64_t exit_status, int term_signal) {
  uv_exit_status = term_signal == 0 ? exit_status : -1;
  uv_close(reinterpret_cast<uv_handle_t *>(process), nullptr);
}

int with_uv_spawn() {
  uv_loop_t *loop = uv_default_loop();
  uv_process_t process;
  uv_process_options_t options;
  std::memset(&options, 0, sizeof options);
  options.exit_cb = on_uv_exit;
  options.file = exit_only;
  options.args = const_cast<char **>(child_argv);
  uv_exit_status = -1;
  if (uv_spawn(loop, &process, &options) != 0)
    return -1;
  uv_run(loop, UV_RUN_DEFAULT);
  return static_cast<int>(uv_exit_status);
}

// GLib: the synchronous spawn with default flags and no output captured.
int with_g_spawn_sync() {
  int wait_status = -1;
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<char **>(child_argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                    nullptr, nullptr, nullptr, &wait_status, &error)) {
    g_error_free(error);
    return -1;
  }
  return g_spawn_check_wait_status(wait_status, nullptr) ? 0 : -1;
}

// Boost.Process: system() with the program, which returns its exit code.
int with_boost_system() {
  try {
    return boost::process::system(exit_only);
  } catch (const std::exception &) {
    return -1;
  }
}

const way ways[] = {
    {"pex_run_single", with_pex_run_single},
    {"vfork_execve", with_vfork},
    {"posix_spawn", with_posix_spawn},
    {"fork_execve", with_fork},
    {"uv_spawn", with_uv_spawn},
    {"g_spawn_sync", with_g_spawn_sync},
    {"boost_process_system", with_boost_system},
};
constexpr int way_count = sizeof ways / sizeof ways[0];
enum { pex, vfork_way, spawn_way, fork_way, uv_way, glib_way, boost_way };

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The processor time used so far by this process and the children it has
// reaped, user and system, in microseconds.
double cpu_us() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage;
    getrusage(who, &usage);
    for (const timeval &tv : {usage.ru_utime, usage.ru_stime})
      total += static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
  }
  return total;
}

struct per_child {
  double wall = -1; // microseconds; -1 when a child failed
  double cpu = -1;
};

// Children started one after the other for at least `min_us`: the wall-clock
// and processor time per child.
per_child time_per_child(int (*start)(), double min_us) {
  int children = 0;
  double cpu_begin = cpu_us();
  double begin = now_us();
  double elapsed = 0;
  do {
    if (start() != 0)
      return {};
    ++children;
    elapsed = now_us() - begin;
  } while (elapsed < min_us);
  return {elapsed / children, (cpu_us() - cpu_begin) / children};
}

// Anonymous memory of `mib` MiB with every page written, so that the page
// tables a fork copies are all there. Null for 0 MiB or when it cannot be
// had.
void *hold_memory(std::size_t mib) {
  if (mib == 0)
    return nullptr;
  std::size_t bytes = mib << 20;
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    return nullptr;
  long page = sysconf(_SC_PAGESIZE);
  for (std::size_t offset = 0; offset < bytes; offset += static_cast<std::size_t>(page))
    static_cast<volatile char *>(memory)[offset] = 1;
  return memory;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  double at = q * static_cast<double>(v.size() - 1);
  std::size_t low = static_cast<std::size_t>(at);
  std::size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

double median(const std::vector<double> &v) { return quantile(v, 0.5); }

} // namespace

int main(int argc, char **argv) {
  int rounds = 20;
  std::vector<std::size_t> sizes = {0, 256, 1024, 2048, 4096};
  const char *data_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      const char *s = argv[i] + 8;
      for (;;) {
        char *end = nullptr;
        unsigned long long mib = std::strtoull(s, &end, 10);
        if (end == s || (*end != ',' && *end != '\0')) {
          std::fprintf(stderr, "%s: --sizes takes MiB figures separated by commas\n", argv[0]);
          return 2;
        }
        sizes.push_back(mib);
        if (*end == '\0')
          break;
        s = end + 1;
      }
    } else if (std::strncmp(argv[i], "--data=", 7) == 0) {
      data_file = argv[i] + 7;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--sizes=MIB,...] [--data=FILE]\n", argv[0]);
      return 2;
    }
  }
  // The goals are about the small parent and the 2 GiB one.
  if (std::find(sizes.begin(), sizes.end(), 0) == sizes.end())
    sizes.insert(sizes.begin(), 0);
  if (std::find(sizes.begin(), sizes.end(), 2048) == sizes.end())
    sizes.push_back(2048);
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

  constexpr double min_us = 20000;
  std::mt19937 shuffle(12345);
  // times[size][way][round], microseconds per child.
  std::vector<std::vector<std::vector<double>>> times(sizes.size(),
                                                      std::vector<std::vector<double>>(way_count));
  auto cpu_times = times;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    void *memory = hold_memory(sizes[s]);
    if (sizes[s] != 0 && memory == nullptr) {
      std::printf("cannot hold %zu MiB in the parent\n", sizes[s]);
      return 1;
    }
    // One child of each way first, so that nothing is measured cold.
    for (const way &w : ways)
      time_per_child(w.start, 0);
    for (int round = 0; round < rounds; ++round) {
      int order[way_count];
      for (int w = 0; w < way_count; ++w)
        order[w] = w;
      std::shuffle(order, order + way_count, shuffle);
      for (int w : order) {
        per_child t = time_per_child(ways[w].start, min_us);
        if (t.wall < 0) {
          std::printf("%s: the child did not run and exit with 0\n", ways[w].name);
          return 1;
        }
        times[s][w].push_back(t.wall);
        cpu_times[s][w].push_back(t.cpu);
      }
    }
    if (memory != nullptr)
      munmap(memory, sizes[s] << 20);
    std::printf("%5zu MiB parent, median us per child, wall (processor):", sizes[s]);
    for (int w = 0; w < way_count; ++w)
      std::printf(" %s %.1f (%.1f)", ways[w].name, median(times[s][w]), median(cpu_times[s][w]));
    std::printf("\n");
    std::fflush(stdout);
  }

  if (data_file != nullptr) {
    FILE *out = std::fopen(data_file, "w");
    if (out == nullptr) {
      std::perror(data_file);
      return 1;
    }
    std::fprintf(out, "# parent MiB, then per way: median, first and third quartile (us)\n");
    std::fprintf(out, "# MiB");
    for (const way &w : ways)
      std::fprintf(out, " %s q1 q3", w.name);
    std::fprintf(out, "\n");
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      std::fprintf(out, "%zu", sizes[s]);
      for (int w = 0; w < way_count; ++w)
        std::fprintf(out, " %.2f %.2f %.2f", median(times[s][w]), quantile(times[s][w], 0.25),
                     quantile(times[s][w], 0.75));
      std::fprintf(out, "\n");
    }
    std::fclose(out);
  }

  // The median over the rounds of a ratio taken within each round.
  auto ratio_of = [&](const std::vector<std::vector<std::vector<double>>> &t, std::size_t s, int a,
                      int b) {
    std::vector<double> r;
    for (int i = 0; i < rounds; ++i)
      r.push_back(t[s][a][i] / t[s][b][i]);
    return median(r);
  };
  auto ratio = [&](std::size_t s, int a, int b) { return ratio_of(times, s, a, b); };
  std::size_t small = 0;
  std::size_t large =
      static_cast<std::size_t>(std::find(sizes.begin(), sizes.end(), 2048) - sizes.begin());

  for (const auto *t : {&times, &cpu_times}) {
    std::printf("\nmedian ratios over %d rounds, pex_run_single / each way, %s time\n", rounds,
                t == &times ? "wall-clock" : "processor");
    std::printf("%-10s", "parent");
    for (int w = 1; w < way_count; ++w)
      std::printf(" %12.12s", ways[w].name);
    std::printf("\n");
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      std::printf("%-10s", (std::to_string(sizes[s]) + " MiB").c_str());
      for (int w = 1; w < way_count; ++w)
        std::printf(" %12.4f", ratio_of(*t, s, pex, w));
      std::printf("\n");
    }
  }

  struct goal {
    const char *text;
    std::size_t size;
    int peer;
    double limit;
  };
  const goal goals[] = {
      {"raw vfork + execve, small parent", small, vfork_way, 1.05},
      {"raw vfork + execve, 2 GiB parent", large, vfork_way, 1.05},
      {"posix_spawn, small parent", small, spawn_way, 0.80},
      {"posix_spawn, 2 GiB parent", large, spawn_way, 0.80},
      {"uv_spawn, small parent", small, uv_way, 0.40},
      {"g_spawn_sync, small parent", small, glib_way, 0.40},
      {"boost::process::system, small parent", small, boost_way, 0.40},
      {"uv_spawn, 2 GiB parent", large, uv_way, 0.01},
      {"g_spawn_sync, 2 GiB parent", large, glib_way, 0.01},
      {"boost::process::system, 2 GiB parent", large, boost_way, 0.01},
  };
  int missed = 0;
  std::printf("\ngoals, on the wall-clock time\n");
  for (const goal &g : goals) {
    double value = ratio(g.size, pex, g.peer);
    bool met = value <= g.limit;
    missed += !met;
    std::printf("%s pex_run_single / %s: %.4f (goal <= %.2f)", met ? "met   " : "MISSED", g.text,
                value, g.limit);
    // The floor no start can go below: raw vfork + execve against the same
    // peer, in the same rounds.
    if (g.peer != vfork_way)
      std::printf("; raw vfork + execve / the same: %.4f", ratio(g.size, vfork_way, g.peer));
    std::printf("\n");
  }
  return missed ? 1 : 0;
}
