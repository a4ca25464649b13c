/* Runs one command and writes to descriptor 3 the peak resident size, in
 * KiB, that wait4 reports for it; the exit status is the command's.
 *
 *   peak-rss COMMAND ARGS... 3>FILE
 *
 * wait4 reports the largest resident size the child ever had, and a forked
 * child starts with a copy of its parent's pages: under an ordinary C
 * program the figure can never drop below that program's own size. This
 * launcher is built without the C library (x86-64 Linux only), so its few
 * pages hide nothing of the command's figure. */

typedef long word;

static word sys(word n, word a, word b, word c, word d) {
  word r;
  register word r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return r;
}

enum { SYS_write = 1, SYS_close = 3, SYS_fork = 57, SYS_execve = 59, SYS_wait4 = 61,
       SYS_exit_group = 231 };

struct kernel_rusage {
  word user[2], system[2];
  word max_rss; /* KiB */
  word rest[13];
};

__attribute__((noreturn)) static void quit(word code) {
  sys(SYS_exit_group, code, 0, 0, 0);
  for (;;) {
  }
}

__attribute__((noreturn, used)) void start_c(word *stack) {
  word argc = stack[0];
  char **argv = (char **)(stack + 1);
  char **envp = argv + argc + 1;
  if (argc < 2)
    quit(2);
  word pid = sys(SYS_fork, 0, 0, 0, 0);
  if (pid == 0) {
    sys(SYS_close, 3, 0, 0, 0);
    sys(SYS_execve, (word)argv[1], (word)(argv + 1), (word)envp, 0);
    quit(127);
  }
  if (pid < 0)
    quit(2);
  int status = 0;
  struct kernel_rusage ru;
  if (sys(SYS_wait4, pid, (word)&status, 0, (word)&ru) != pid)
    quit(2);
  char text[24];
  int len = 0;
  char digits[20];
  word v = ru.max_rss;
  do {
    digits[len++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  int k = 0;
  while (len)
    text[k++] = digits[--len];
  text[k++] = '\n';
  sys(SYS_write, 3, (word)text, k, 0);
  quit((status & 0x7f) == 0 ? (status >> 8) & 0xff : 1);
}

__asm__(".globl _start\n"
        "_start:\n"
        "  xor %rbp, %rbp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call start_c\n"
        "  hlt\n");
