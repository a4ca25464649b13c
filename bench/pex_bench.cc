// What it costs to start one child and wait for it: pex_run_single against
// the raw ways of doing the same (vfork + execv + waitpid, posix_spawn,
// fork + execv), each in a small parent and in a parent that holds 2 GiB of
// touched memory. The child is a static program that only exits, so the
// figures are the price of process creation and nothing else.
//
// Wall-clock time per child: the work happens in the kernel and the child,
// not in this process's CPU time. bench/run-pex-bench.sh runs this with
// repetitions in random order and checks the ratios.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "pipeline/pex.h"

extern char **environ;

namespace {

const char *const exit_only = VEX_BENCH_EXIT_ONLY;
char *const child_argv[] = {const_cast<char *>(exit_only), nullptr};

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

int with_pex_run_single() {
  int status = -1;
  int error_number = 0;
  // The programs' own flags; with a path that holds a "/", execvp runs it
  // directly, as execv would.
  const char *message = pex_run_single(PEX_FINAL | PEX_LOOKUP_PATH, exit_only, child_argv,
                                       "vex-bench", nullptr, nullptr, &status, &error_number);
  return message == nullptr ? status : -1;
}

int reap(pid_t pid) {
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return status;
}

int with_vfork() {
  pid_t pid = vfork();
  if (pid == 0) {
    execv(exit_only, child_argv);
    _exit(127);
  }
  return reap(pid);
}

int with_posix_spawn() {
  pid_t pid = -1;
  if (posix_spawn(&pid, exit_only, nullptr, nullptr, child_argv, environ) != 0)
    return -1;
  return reap(pid);
}

int with_fork() {
  pid_t pid = fork();
  if (pid == 0) {
    execv(exit_only, child_argv);
    _exit(127);
  }
  return reap(pid);
}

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

} // namespace

int main(int argc, char **argv) {
  struct way {
    const char *name;
    int (*start)();
  };
  const way ways[] = {
      {"pex_run_single", with_pex_run_single},
      {"vfork_execv_waitpid", with_vfork},
      {"posix_spawn", with_posix_spawn},
      {"fork_execv", with_fork},
  };
  for (bool large : {false, true}) {
    for (const way &w : ways) {
      std::string name = std::string(large ? "parent_2GiB/" : "parent_small/") + w.name;
      benchmark::RegisterBenchmark(name.c_str(), start_children, w.start, large)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  hold_ballast(false);
  return 0;
}
