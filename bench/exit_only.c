// SPDX-License-Identifier: MIT
/* The child of the spawn benchmark and the trivial tool of the start-up
 * benchmark: it only exits, with status 0. On x86-64 Linux it is built
 * without the C library and makes the exit system call at once, so that
 * nothing but process creation, exec and exit is measured; elsewhere it is
 * an ordinary static program. */
#if defined(VEX_BARE_EXIT) && defined(__x86_64__) && defined(__linux__)
void _start(void) {
  __asm__ volatile("mov $231, %eax\n\t" /* exit_group(0) */
                   "xor %edi, %edi\n\t"
                   "syscall");
  for (;;) {
  }
}
#else
int main(void) { return 0; }
#endif
