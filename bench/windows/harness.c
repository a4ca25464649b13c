// SPDX-License-Identifier: MIT
/* Runs two Windows commands in paired, alternating rounds and reports the
 * wall time of one run of each, and of the first against the second.
 *
 *   harness ROUNDS WARMUP NAME PROGRAM ARGS... -- NAME PROGRAM ARGS...
 *
 * It runs inside Wine (or on Windows) and starts each command with
 * CreateProcessW, so that Wine's loader starts once, for the harness, and
 * not once per sample. Each round runs both commands once, the first of them
 * first in even rounds and second in odd ones, so that a slow patch of the
 * machine falls on both. The commands' output goes to the null device; a
 * command that does not exit with 0 ends the harness. Printed, in
 * microseconds: for each command "NAME median mean min lower-quartile",
 * then "ratio MEDIAN-OF-ROUND-RATIOS" for the first over the second. */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

struct command {
  const wchar_t *name;
  wchar_t *application;
  wchar_t *line; /* the command line, arguments quoted */
  double *samples;
};

static double now_us(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  if (frequency.QuadPart == 0)
    QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return (double)now.QuadPart * 1e6 / (double)frequency.QuadPart;
}

/* The benchmark's arguments hold no quote, backslash before a quote or
 * empty string: a pair of quotes around each suffices. */
static wchar_t *command_line(wchar_t **argv, int count) {
  size_t length = 1;
  for (int i = 0; i < count; ++i)
    length += wcslen(argv[i]) + 3;
  wchar_t *line = calloc(length, sizeof(wchar_t));
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      wcscat(line, L" ");
    wcscat(line, L"\"");
    wcscat(line, argv[i]);
    wcscat(line, L"\"");
  }
  return line;
}

static double run_once(struct command *c, HANDLE null_device) {
  STARTUPINFOW startup;
  PROCESS_INFORMATION process;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device;
  startup.hStdOutput = null_device;
  startup.hStdError = null_device;
  double start = now_us();
  if (!CreateProcessW(c->application, c->line, NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                      &process)) {
    fprintf(stderr, "harness: %ls cannot start: %lu\n", c->name, GetLastError());
    exit(2);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  double elapsed = now_us() - start;
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  if (code != 0) {
    fprintf(stderr, "harness: %ls failed (exit code 0x%lx)\n", c->name, code);
    exit(2);
  }
  return elapsed;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int count) {
  qsort(values, (size_t)count, sizeof(double), by_value);
  return values[count / 2];
}

int wmain(int argc, wchar_t **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: harness ROUNDS WARMUP NAME PROGRAM ARGS... -- NAME PROGRAM ARGS...\n");
    return 2;
  }
  int rounds = _wtoi(argv[1]);
  int warmup = _wtoi(argv[2]);
  struct command commands[2];
  int count = 0;
  for (int i = 3; i < argc && count < 2;) {
    struct command *c = &commands[count++];
    c->name = argv[i++];
    int first = i;
    while (i < argc && wcscmp(argv[i], L"--") != 0)
      ++i;
    c->application = argv[first];
    c->line = command_line(&argv[first], i - first);
    c->samples = calloc((size_t)rounds, sizeof(double));
    ++i;
  }
  if (count != 2 || rounds < 1) {
    fprintf(stderr, "harness: two commands and one round at least\n");
    return 2;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   NULL);
  double *ratios = calloc((size_t)rounds, sizeof(double));
  for (int r = -warmup; r < rounds; ++r) {
    double t[2];
    int first = (r & 1) != 0;
    t[first] = run_once(&commands[first], null_device);
    t[!first] = run_once(&commands[!first], null_device);
    if (r >= 0) {
      commands[0].samples[r] = t[0];
      commands[1].samples[r] = t[1];
      ratios[r] = t[0] / t[1];
    }
  }
  for (int k = 0; k < 2; ++k) {
    struct command *c = &commands[k];
    double sum = 0, least = c->samples[0];
    for (int r = 0; r < rounds; ++r) {
      sum += c->samples[r];
      if (c->samples[r] < least)
        least = c->samples[r];
    }
    double middle = median(c->samples, rounds); /* sorts the samples */
    printf("%ls %.1f %.1f %.1f %.1f\n", c->name, middle, sum / rounds, least,
           c->samples[rounds / 4]);
  }
  printf("ratio %.4f\n", median(ratios, rounds));
  return 0;
}
