// SPDX-License-Identifier: MIT
// Starts one stage through the pipeline as the first thing this process
// does, so that nothing the start needs has been bound by the dynamic linker
// yet, on a stack of the caller's own making with no guard below it: a
// block of the heap, painted, as a fiber or a coroutine would have. Prints
// how far below the calling frame the start wrote ("stack N", in bytes) on
// standard output once the stage has ended, and exits with its exit code.
//   vex_first_start [--lookup] PROGRAM [ARG...]
// --lookup runs PROGRAM under PEX_LOOKUP_PATH, so that a bare name is looked
// up along PATH. 100: the stage could not be started; 101: it did not exit
// normally; 102: the stack ran out.

#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pipeline/pex.h"

namespace {

constexpr std::size_t stack_size = 256 * 1024;
constexpr unsigned char paint = 0xa5;

struct start {
  int flags;
  char **argv;
  const char *message = nullptr;
  int status = 0;
  int error = 0;
  std::uintptr_t caller_sp = 0; // the stack pointer at the call
};

start run;
ucontext_t main_context, stage_context;

// The stack pointer of the calling frame at the moment of the call below.
[[gnu::always_inline]] inline std::uintptr_t stack_pointer() {
  std::uintptr_t sp;
#if defined(__x86_64__)
  asm volatile("movq %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  asm volatile("mov %0, sp" : "=r"(sp));
#else
  volatile char here;
  sp = reinterpret_cast<std::uintptr_t>(&here);
#endif
  return sp;
}

void run_stage() {
  run.caller_sp = stack_pointer();
  run.message = pex_run_single(run.flags, run.argv[0], run.argv, "vex_first_start",
                               /*output_name=*/nullptr, /*ERRNAME=*/nullptr, &run.status,
                               &run.error);
}

} // namespace

int main(int argc, char **argv) {
  int first = 1;
  run.flags = PEX_FINAL;
  if (argc > 1 && std::strcmp(argv[1], "--lookup") == 0) {
    run.flags |= PEX_LOOKUP_PATH;
    ++first;
  }
  if (argc <= first)
    return 100;
  run.argv = argv + first;

  // Neither malloc nor memset: the library calls them, and they would be
  // bound here, before the start, instead of during it.
  void *block = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (block == MAP_FAILED)
    return 100;
  auto *stack = static_cast<volatile unsigned char *>(block);
  for (std::size_t i = 0; i < stack_size; ++i)
    stack[i] = paint;
  getcontext(&stage_context);
  stage_context.uc_stack.ss_sp = block;
  stage_context.uc_stack.ss_size = stack_size;
  stage_context.uc_link = &main_context;
  makecontext(&stage_context, run_stage, 0);
  swapcontext(&main_context, &stage_context);

  std::size_t lowest = 0;
  while (lowest < stack_size && stack[lowest] == paint)
    ++lowest;
  const auto lowest_address = reinterpret_cast<std::uintptr_t>(block) + lowest;
  std::printf("stack %lld\n", static_cast<long long>(run.caller_sp - lowest_address));
  std::fflush(stdout);
  if (lowest == 0)
    return 102;
  if (run.message != nullptr) {
    std::fprintf(stderr, "%s: %s\n", run.message, std::strerror(run.error));
    return 100;
  }
  return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : 101;
}
