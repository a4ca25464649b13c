// SPDX-License-Identifier: MIT
// The C allocator of the statically linked programs.
//
// A run of vex-ar is short and makes a few dozen small allocations and frees
// almost nothing. A general allocator costs more to set up and to call than
// the rest of the program's own work (bench/startup.sh measures both), so
// the static link replaces malloc, calloc, realloc and free with this one:
// blocks are handed out one after the other and their memory is not reused,
// except that freeing (or growing) the most recent block works in place. The
// process gives everything back when it ends.
//
// The memory comes first from an arena in the program's zero-filled data,
// which costs no system call and no page until it is used; only a run that
// outgrows it maps more, in steps of at least 64 KiB. (The program break is
// not used: musl's sbrk refuses to move it.)
//
// It runs before main (the C library's start-up may allocate), so it depends
// on no initialisation: all of its state starts zero. One thread only.
// Failure is reported as the C allocator reports it: null with errno ENOMEM;
// the checked allocators turn that into the out-of-memory line.
//
// Built only into the static programs; the sanitizer build and a dynamic
// link keep the C library's allocator.

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Every block is preceded by its header; both stay 16-byte aligned.
struct block_header {
  std::size_t size; // bytes asked for
  std::size_t unused;
};
static_assert(sizeof(block_header) == 16);

constexpr std::size_t alignment = 16;
constexpr std::size_t arena_size = 32 * 1024;
constexpr std::size_t growth = 64 * 1024; // mappings are at least this large

// On x86-64 the arena goes to the large zero-filled section, which the
// linker places after all other zero-filled data: the C library's own
// variables then share their page with the program's data instead of
// lying past the arena, on a page of their own that every run faults in.
#if defined(__x86_64__)
[[gnu::section(".lbss")]]
#endif
alignas(alignment) char arena[arena_size];

char *next_free;     // first byte not handed out; null before the first call
char *end_of_memory; // end of the memory blocks are handed out from
char *last_block;    // header of the most recent block, or null

std::size_t rounded(std::size_t n) { return (n + alignment - 1) & ~(alignment - 1); }

// Makes at least `need` bytes available from next_free on: the arena on the
// first call, a new mapping after that. False, with errno ENOMEM, when no
// memory can be had. The tail of the memory before is left unused.
bool take_memory(std::size_t need) {
  if (next_free == nullptr && need <= arena_size) {
    next_free = arena;
    end_of_memory = arena + arena_size;
    return true;
  }
  std::size_t step = rounded(need > growth ? need : growth);
  void *got = mmap(nullptr, step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) {
    errno = ENOMEM;
    return false;
  }
  // Mappings are page-aligned, so blocks stay aligned.
  next_free = static_cast<char *>(got);
  end_of_memory = next_free + step;
  last_block = nullptr;
  return true;
}

void *hand_out(std::size_t size) {
  if (size > PTRDIFF_MAX - sizeof(block_header) - 2 * alignment - growth) {
    errno = ENOMEM;
    return nullptr;
  }
  std::size_t need = rounded(sizeof(block_header) + size);
  if (next_free == nullptr || static_cast<std::size_t>(end_of_memory - next_free) < need) {
    if (!take_memory(need))
      return nullptr;
  }
  auto *header = reinterpret_cast<block_header *>(next_free);
  header->size = size;
  last_block = next_free;
  next_free += need;
  return header + 1;
}

block_header *header_of(void *p) { return static_cast<block_header *>(p) - 1; }

} // namespace

extern "C" {

void *malloc(std::size_t size) { return hand_out(size); }

void free(void *p) {
  if (p != nullptr && reinterpret_cast<char *>(header_of(p)) == last_block) {
    next_free = last_block;
    last_block = nullptr;
  }
}

void *calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  // Memory of a freed last block is handed out again, so clear it.
  void *p = hand_out(count * size);
  if (p != nullptr)
    std::memset(p, 0, count * size);
  return p;
}

void *realloc(void *old, std::size_t size) {
  if (old == nullptr)
    return hand_out(size);
  block_header *header = header_of(old);
  if (size <= header->size) {
    header->size = size;
    return old;
  }
  // The most recent block grows in place when the memory after it suffices.
  if (reinterpret_cast<char *>(header) == last_block &&
      static_cast<std::size_t>(end_of_memory - last_block) >=
          rounded(sizeof(block_header) + size)) {
    header->size = size;
    next_free = last_block + rounded(sizeof(block_header) + size);
    return old;
  }
  std::size_t old_size = header->size;
  void *p = hand_out(size);
  if (p != nullptr)
    std::memcpy(p, old, old_size);
  return p;
}

} // extern "C"
