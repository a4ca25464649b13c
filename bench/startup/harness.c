// SPDX-License-Identifier: MIT
/* Runs several commands alternately, many rounds, and reports for each the
 * median, mean and minimum wall time of one run, the largest peak resident
 * size that wait4 reported for it, and the first and third quartile of the
 * wall time. Before them comes one line for each command after the first:
 * the median over the rounds of the first command's time divided by that
 * command's in the same round ("paired FIRST/OTHER RATIO").
 *
 *   harness ROUNDS WARMUP NAME COMMAND ARGS... [-- NAME COMMAND ARGS...]...
 *
 * Each round runs every command once, in an order shuffled afresh for each
 * round, so that a slow patch of the machine spreads over all of them
 * instead of one, and no command always runs right after the same other
 * one: a command that leaves work behind it (a shell's processes still
 * being torn down) would otherwise slow the one that always follows it.
 * The shuffle is seeded, so runs are alike. The commands' output goes to
 * /dev/null. A command that fails ends the harness. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_COMMANDS = 16 };

struct command {
  const char *name;
  char **argv;
  double *samples; /* microseconds */
  long max_rss_kib;
};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double run_once(struct command *c, int devnull) {
  double start = now_us();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(c->argv[0], c->argv);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) {
    perror("harness");
    exit(2);
  }
  double elapsed = now_us() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "harness: %s failed (status %d)\n", c->name, status);
    exit(2);
  }
  if (ru.ru_maxrss > c->max_rss_kib)
    c->max_rss_kib = ru.ru_maxrss;
  return elapsed;
}

/* A small seeded generator for the shuffle (xorshift64). */
static unsigned long long shuffle_state = 0x9e3779b97f4a7c15ULL;
static unsigned next_random(unsigned bound) {
  shuffle_state ^= shuffle_state << 13;
  shuffle_state ^= shuffle_state >> 7;
  shuffle_state ^= shuffle_state << 17;
  return (unsigned)(shuffle_state % bound);
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: harness ROUNDS WARMUP NAME COMMAND ARGS... [-- NAME COMMAND...]...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  int warmup = atoi(argv[2]);
  struct command commands[MAX_COMMANDS];
  int count = 0;
  for (int i = 3; i < argc && count < MAX_COMMANDS;) {
    struct command *c = &commands[count++];
    c->name = argv[i++];
    c->argv = &argv[i];
    while (i < argc && strcmp(argv[i], "--") != 0)
      ++i;
    if (i < argc)
      argv[i++] = NULL; /* ends this command's vector */
    c->samples = calloc((size_t)rounds, sizeof(double));
    c->max_rss_kib = 0;
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int order[MAX_COMMANDS];
  for (int k = 0; k < count; ++k)
    order[k] = k;
  for (int r = -warmup; r < rounds; ++r) {
    for (int k = count - 1; k > 0; --k) {
      int j = (int)next_random((unsigned)k + 1);
      int swap = order[k];
      order[k] = order[j];
      order[j] = swap;
    }
    for (int k = 0; k < count; ++k) {
      struct command *c = &commands[order[k]];
      double t = run_once(c, devnull);
      if (r >= 0)
        c->samples[r] = t;
    }
  }
  /* The ratio of the first command's time to each other's, taken within
   * each round, and its median over the rounds: what other work on the
   * machine disturbs least. */
  double *ratios = calloc((size_t)rounds, sizeof(double));
  for (int k = 1; k < count; ++k) {
    for (int r = 0; r < rounds; ++r)
      ratios[r] = commands[0].samples[r] / commands[k].samples[r];
    qsort(ratios, (size_t)rounds, sizeof(double), by_value);
    printf("paired %s/%s %.4f\n", commands[0].name, commands[k].name, ratios[rounds / 2]);
  }
  for (int k = 0; k < count; ++k) {
    struct command *c = &commands[k];
    double sum = 0;
    for (int r = 0; r < rounds; ++r)
      sum += c->samples[r];
    qsort(c->samples, (size_t)rounds, sizeof(double), by_value);
    printf("%s %.1f %.1f %.1f %ld %.1f %.1f\n", c->name, c->samples[rounds / 2], sum / rounds,
           c->samples[0], c->max_rss_kib, c->samples[rounds / 4], c->samples[(3 * rounds) / 4]);
  }
  return 0;
}
