/* The trivial tool: exits at once. On x86-64 Linux it is built without the
 * C library (-nostdlib), so that its own start-up and resident size are as
 * small as a program's can be and the wrapper's figures stand out; elsewhere
 * it is an ordinary static program. */
#if defined(VEX_BARE) && defined(__x86_64__) && defined(__linux__)
void _start(void) {
  __asm__ volatile("mov $231, %eax\n\t" /* exit_group */
                   "xor %edi, %edi\n\t"
                   "syscall");
  for (;;) {
  }
}
#else
int main(void) { return 0; }
#endif
