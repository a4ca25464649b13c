// SPDX-License-Identifier: MIT
// An audit module for the dynamic linker (LD_AUDIT) whose symbol-binding
// hook takes a deep frame, as a tracer's or a profiler's may: every lazy
// binding then runs 24 KiB of stack below the caller's frame. A child that
// binds a function of the C library on a stack too small for that writes
// past its bottom.

#define _GNU_SOURCE
#include <link.h>
#include <stdint.h>

unsigned int la_version(unsigned int version) { return version; }

unsigned int la_objopen(struct link_map *map, Lmid_t lmid, uintptr_t *cookie) {
  (void)map;
  (void)lmid;
  (void)cookie;
  return LA_FLG_BINDTO | LA_FLG_BINDFROM;
}

uintptr_t la_symbind64(Elf64_Sym *sym, unsigned int ndx, uintptr_t *refcook, uintptr_t *defcook,
                       unsigned int *flags, const char *symname) {
  (void)ndx;
  (void)refcook;
  (void)defcook;
  (void)flags;
  (void)symname;
  volatile char deep[24 * 1024];
  for (unsigned int i = 0; i < sizeof deep; ++i)
    deep[i] = (char)0x5a;
  return sym->st_value + (uintptr_t)(deep[0] - 0x5a);
}
