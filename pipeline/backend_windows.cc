// SPDX-License-Identifier: MIT
#include "pipeline/windows_backend.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "pipeline/command_line.h"
#include "pipeline/pex_internal.h"
#include "support/alloc.h"
#include "support/dos_path_internal.h"
#include "support/wide.h"

namespace {

// A child this backend started and nobody has waited for yet. Windows keeps
// a process id reserved while a handle to the process is open, so the id
// names this child until the entry goes.
struct child_entry {
  int pid;
  HANDLE process;
  HANDLE job; // null without PEX_END_WITH_PARENT
};

// What a pipeline's backend_data points at, made by its first start.
struct child_table {
  int count;
  child_entry *entries;
};

// The error number of the calling thread's last system error.
int last_error() { return windows_errno(GetLastError()); }

// Closes `handle` when it is one.
void close_handle(HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    CloseHandle(handle);
}

// Held exclusively by every thread that makes a descriptor, shared by every
// start while it reads the caller's standard descriptors: a number 0, 1 or 2
// held for a moment by make_fd_above_two must not pass for the caller's own
// (docs/design.md, "The Windows backend").
constinit SRWLOCK descriptor_lock = SRWLOCK_INIT;

// A descriptor of 3 or above that owns `handle`, in `*fd_out`. 0, or the
// error number with the handle closed. A number 0, 1 or 2 (a caller without
// standard descriptors) is held while a copy of the handle gets the next
// one. Called with descriptor_lock held exclusively.
int make_fd_above_two(HANDLE handle, int flags, int *fd_out) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    return EMFILE;
  }
  int held[3];
  int held_count = 0;
  int error = 0;
  while (fd <= 2) {
    held[held_count++] = fd;
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      error = last_error();
      break;
    }
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), flags);
    if (fd < 0) {
      CloseHandle(copy);
      error = EMFILE;
      break;
    }
  }
  for (int i = 0; i < held_count; ++i)
    _close(held[i]);
  if (error == 0)
    *fd_out = fd;
  return error;
}

// make_fd_above_two under descriptor_lock.
int fd_from_handle(HANDLE handle, int flags, int *fd) {
  AcquireSRWLockExclusive(&descriptor_lock);
  int error = make_fd_above_two(handle, flags, fd);
  ReleaseSRWLockExclusive(&descriptor_lock);
  return error;
}

int mode_flag(int binary) { return binary != 0 ? _O_BINARY : _O_TEXT; }

// With `no_follow`, refuses a reparse point (ELOOP); then empties a disk
// file opened for writing without `append`. 0, or the error number.
int check_opened(HANDLE handle, bool writing, int append, int no_follow) {
  if (no_follow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
      return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return ELOOP;
  }
  // Only a disk file has an end to set: the null device and other
  // character devices refuse it.
  if (writing && !append && GetFileType(handle) == FILE_TYPE_DISK && !SetEndOfFile(handle))
    return last_error();
  return 0;
}

// Opens `name` for the pipeline, in `*fd`: for reading, or for writing with
// its contents kept (append) or emptied. The handle is not inheritable, and
// the file may be read, written and removed by others meanwhile, as on
// POSIX. With `no_follow` the name itself is opened, not what a reparse
// point there leads to. 0, or the error number.
int open_file(const char *name, bool writing, int binary, int append, int no_follow, int *fd) {
  wchar_t *wide = wide_from_utf8(name);
  if (wide == nullptr)
    return errno;
  DWORD access = !writing ? GENERIC_READ
                 : append ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE
                          : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = CreateFileW(wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, writing ? OPEN_ALWAYS : OPEN_EXISTING, flags, nullptr);
  DWORD system_error = GetLastError();
  std::free(wide);
  // An invalid handle, for a name: a console device ("CON", "CONOUT$") in a
  // process that has no console.
  if (handle == INVALID_HANDLE_VALUE)
    return system_error == ERROR_INVALID_HANDLE ? ENXIO : windows_errno(system_error);
  if (int error = check_opened(handle, writing, append, no_follow)) {
    CloseHandle(handle);
    return error;
  }
  int fd_flags = !writing ? _O_RDONLY : append ? _O_WRONLY | _O_APPEND : _O_WRONLY;
  return fd_from_handle(handle, fd_flags | mode_flag(binary), fd);
}

// --- starting a child --------------------------------------------------------

// The environment block CreateProcessW takes, in `*block_out`: each
// "NAME=value" entry in UTF-16 with its terminator, then one more
// terminator. 0, or EILSEQ when an entry is not UTF-8.
int environment_block(char *const *env, wchar_t **block_out) {
  std::size_t units = 1;
  wchar_t *block = nullptr;
  for (char *const *entry = env; *entry != nullptr; ++entry) {
    wchar_t *wide = wide_from_utf8(*entry);
    if (wide == nullptr) {
      int error = errno;
      std::free(block);
      return error;
    }
    std::size_t length = std::wcslen(wide) + 1;
    block = static_cast<wchar_t *>(checked_realloc(block, (units + length) * sizeof(wchar_t)));
    std::memcpy(block + units - 1, wide, length * sizeof(wchar_t));
    units += length;
    std::free(wide);
  }
  // An empty environment is two terminators: the block may not be empty.
  if (block == nullptr)
    block = static_cast<wchar_t *>(checked_zalloc(2, sizeof(wchar_t)));
  else
    block[units - 1] = L'\0';
  *block_out = block;
  return 0;
}

// The "PATH" the child will search: that of `env` when given (names compare
// without case on Windows: "Path" is common), else the one this process's
// children inherit. New storage, or null when there is none.
char *search_path_for(char *const *env) {
  if (env != nullptr) {
    for (char *const *entry = env; *entry != nullptr; ++entry)
      if (_strnicmp(*entry, "PATH=", 5) == 0)
        return checked_strdup(*entry + 5);
    return nullptr;
  }
  DWORD units = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (units == 0)
    return nullptr;
  auto *value = static_cast<wchar_t *>(checked_alloc(units * sizeof(wchar_t)));
  DWORD got = GetEnvironmentVariableW(L"PATH", value, units);
  char *utf8 = got > 0 && got < units ? utf8_from_wide(value) : nullptr;
  std::free(value);
  return utf8;
}

bool is_program_file(const char *path) {
  wchar_t *wide = wide_full_path(path, /*verbatim_when_long=*/true);
  if (wide == nullptr)
    return false;
  DWORD attributes = GetFileAttributesW(wide);
  std::free(wide);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program to start for `name` under PEX_LOOKUP_PATH (see the header),
// in `*program` (new storage). 0, or ENOENT when no directory has it, or
// ENOEXEC for the name of a batch file, which is never looked for.
int find_program(const char *name, char *const *env, char **program) {
  if (windows_batch_file(name))
    return ENOEXEC;
  if (std::strpbrk(name, "/\\:") != nullptr) {
    *program = checked_strdup(name);
    return 0;
  }
  const char *suffix = std::strchr(name, '.') == nullptr ? ".exe" : "";
  const std::size_t name_length = std::strlen(name) + std::strlen(suffix);
  char *path_value = search_path_for(env);
  char *found = nullptr;
  for (const char *dir = path_value; dir != nullptr && found == nullptr;) {
    // An entry is at most the whole value; the name and a separator follow.
    char *candidate = static_cast<char *>(checked_alloc(std::strlen(dir) + 1 + name_length + 1));
    std::size_t length = 0;
    dir = dos_path_list_next(dir, candidate, &length);
    if (length > 0) {
      if (candidate[length - 1] != '\\' && candidate[length - 1] != '/')
        candidate[length++] = '\\';
      std::strcpy(candidate + length, name);
      std::strcat(candidate + length, suffix);
      if (is_program_file(candidate))
        found = candidate;
    }
    if (found == nullptr)
      std::free(candidate);
  }
  std::free(path_value);
  if (found == nullptr)
    return ENOENT;
  *program = found;
  return 0;
}

// The handle beneath descriptor `fd`, or null when there is none (a
// standard descriptor a GUI program does not have).
HANDLE handle_of(int fd) {
  intptr_t handle = _get_osfhandle(fd);
  if (handle == -1 || handle == -2 || handle == 0)
    return nullptr;
  return reinterpret_cast<HANDLE>(handle);
}

// What one start makes and must undo, in one place, so that every failure
// leaves through the same road.
struct start_resources {
  char *program = nullptr;
  wchar_t *wide_program = nullptr;
  wchar_t *command_line = nullptr;
  wchar_t *environment = nullptr;
  HANDLE inherited[3] = {nullptr, nullptr, nullptr}; // per standard slot; may repeat
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  bool attributes_made = false;
  HANDLE job = nullptr;

  ~start_resources() {
    if (attributes_made)
      DeleteProcThreadAttributeList(attributes);
    std::free(attributes);
    for (int slot = 0; slot < 3; ++slot) {
      bool earlier = (slot > 0 && inherited[slot] == inherited[0]) ||
                     (slot > 1 && inherited[slot] == inherited[1]);
      if (!earlier)
        close_handle(inherited[slot]);
    }
    close_handle(job);
    std::free(environment);
    std::free(command_line);
    std::free(wide_program);
    std::free(program);
  }
};

// The program's wide name, the command line built from `argv` and the
// environment block, in `r`. Null, or the name of the call that failed.
const char *prepare_program(start_resources &r, int stage_flags, const char *executable,
                            char *const *argv, char *const *env, int *error) {
  if ((stage_flags & PEX_LOOKUP_PATH) != 0) {
    if (int lookup_error = find_program(executable, env, &r.program))
      return step_failed("CreateProcessW", lookup_error, error);
  }
  // The system gets the program's full path, which may be much shorter
  // than the name (a relocated "bin\../lib/../../bin/tool.exe"), and
  // judges it a batch file or not by that path.
  r.wide_program = wide_full_path(r.program != nullptr ? r.program : executable,
                                  /*verbatim_when_long=*/true);
  if (r.wide_program == nullptr)
    return step_failed("CreateProcessW", errno, error);
  char *full = utf8_from_wide(r.wide_program);
  bool batch = full == nullptr || windows_batch_file(full);
  std::free(full);
  if (batch)
    return step_failed("CreateProcessW", ENOEXEC, error);
  if (argv == nullptr || argv[0] == nullptr)
    return step_failed("CreateProcessW", EINVAL, error);
  char *line = windows_command_line(argv);
  if (line == nullptr)
    return step_failed("CreateProcessW", errno, error);
  r.command_line = wide_from_utf8(line);
  std::free(line);
  if (r.command_line == nullptr)
    return step_failed("CreateProcessW", errno, error);
  if (std::wcslen(r.command_line) >= 32767)
    return step_failed("CreateProcessW", E2BIG, error);
  if (env != nullptr) {
    if (int block_error = environment_block(env, &r.environment))
      return step_failed("CreateProcessW", block_error, error);
  }
  return nullptr;
}

// The inheritable copies of inherit_standard_handles, in `r.inherited` and
// `list` (each handle once), their number in `*count`. Runs under
// descriptor_lock, shared: a standard descriptor the caller does not have
// is not open here, never one another thread holds for a moment. Null, or
// the name of the call that failed.
const char *copy_standard_handles(start_resources &r, int stage_flags, const int handed[3],
                                  HANDLE list[3], int *count, int *error) {
  const HANDLE sources[3] = {
      handle_of(handed[0]), handle_of(handed[1]),
      handle_of((stage_flags & PEX_MERGE_STDERR) != 0 ? handed[1] : handed[2])};
  for (int slot = 0; slot < 3; ++slot) {
    if (sources[slot] == nullptr)
      continue;
    int same = -1;
    for (int earlier = 0; earlier < slot; ++earlier)
      if (sources[earlier] == sources[slot])
        same = earlier;
    if (same >= 0) {
      r.inherited[slot] = r.inherited[same]; // listed once: a list may not repeat
      continue;
    }
    if (!DuplicateHandle(GetCurrentProcess(), sources[slot], GetCurrentProcess(),
                         &r.inherited[slot], 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      r.inherited[slot] = nullptr;
      return step_failed("DuplicateHandle", last_error(), error);
    }
    list[(*count)++] = r.inherited[slot];
  }
  return nullptr;
}

// The three standard handles, each as an inheritable copy made for this
// start alone, in `r.inherited`, and in `startup` the attribute list that
// names them, the only handles the child gets. `*listed` receives how many
// handles the list names (one per distinct handle). Null, or the name of
// the call that failed.
const char *inherit_standard_handles(start_resources &r, int stage_flags, const int handed[3],
                                     STARTUPINFOEXW &startup, int *listed, int *error) {
  HANDLE list[3];
  int count = 0;
  AcquireSRWLockShared(&descriptor_lock);
  const char *failed = copy_standard_handles(r, stage_flags, handed, list, &count, error);
  ReleaseSRWLockShared(&descriptor_lock);
  if (failed != nullptr)
    return failed;
  *listed = count;

  std::memset(&startup, 0, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = r.inherited[0];
  startup.StartupInfo.hStdOutput = r.inherited[1];
  startup.StartupInfo.hStdError = r.inherited[2];
  if (count == 0)
    return nullptr;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size); // asks the size
  r.attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(checked_alloc(size));
  if (!InitializeProcThreadAttributeList(r.attributes, 1, 0, &size))
    return step_failed("InitializeProcThreadAttributeList", last_error(), error);
  r.attributes_made = true;
  if (!UpdateProcThreadAttribute(r.attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                 count * sizeof(HANDLE), nullptr, nullptr))
    return step_failed("UpdateProcThreadAttribute", last_error(), error);
  startup.lpAttributeList = r.attributes;
  return nullptr;
}

// The job that ends the child with its wrapper (PEX_END_WITH_PARENT), in
// `r.job`. It is made before the child, so that failing to make it leaves no
// child behind. Null, or the name of the call that failed.
const char *make_job(start_resources &r, int *error) {
  r.job = CreateJobObjectW(nullptr, nullptr);
  if (r.job == nullptr)
    return step_failed("CreateJobObjectW", last_error(), error);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  std::memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(r.job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return step_failed("SetInformationJobObject", last_error(), error);
  return nullptr;
}

// Puts the suspended child in its job and lets it run: it runs no
// instruction outside the job, and starts nothing that could escape it. On
// failure the child is ended and waited for. Null, or the name of the call
// that failed.
const char *run_in_job(HANDLE job, const PROCESS_INFORMATION &process, int *error) {
  const char *failed = nullptr;
  if (!AssignProcessToJobObject(job, process.hProcess))
    failed = step_failed("AssignProcessToJobObject", last_error(), error);
  else if (ResumeThread(process.hThread) == static_cast<DWORD>(-1))
    failed = step_failed("ResumeThread", last_error(), error);
  if (failed != nullptr) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  return failed;
}

// Keeps the child's process handle (and its job, which closes only after
// the child has been waited for) in the pipeline's table.
void record_child(pex_pipeline *pipeline, const PROCESS_INFORMATION &process, HANDLE job) {
  auto *table = static_cast<child_table *>(pipeline->backend_data);
  if (table == nullptr) {
    table = static_cast<child_table *>(checked_zalloc(1, sizeof(child_table)));
    pipeline->backend_data = table;
  }
  table->entries = static_cast<child_entry *>(checked_realloc(
      table->entries, (static_cast<std::uint64_t>(table->count) + 1) * sizeof(child_entry)));
  table->entries[table->count++] = {static_cast<int>(process.dwProcessId), process.hProcess, job};
}

int windows_spawn_child(pex_pipeline *pipeline, int stage_flags, const char *executable,
                        char *const *argv, char *const *env, int in_fd, int out_fd, int err_fd, int,
                        const char **failed_call, int *error_number) {
  const int handed[3] = {in_fd, out_fd, err_fd};
  const bool end_with_parent = (stage_flags & PEX_END_WITH_PARENT) != 0;
  start_resources r;
  STARTUPINFOEXW startup;
  int listed = 0;
  const char *failed = prepare_program(r, stage_flags, executable, argv, env, error_number);
  if (failed == nullptr)
    failed = inherit_standard_handles(r, stage_flags, handed, startup, &listed, error_number);
  if (failed == nullptr && end_with_parent)
    failed = make_job(r, error_number);
  PROCESS_INFORMATION process;
  if (failed == nullptr) {
    DWORD creation = CREATE_UNICODE_ENVIRONMENT | (listed > 0 ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                     (end_with_parent ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(r.wide_program, r.command_line, nullptr, nullptr,
                        /*bInheritHandles=*/listed > 0 ? TRUE : FALSE, creation, r.environment,
                        nullptr, &startup.StartupInfo, &process))
      failed = step_failed("CreateProcessW", last_error(), error_number);
    else if (end_with_parent)
      failed = run_in_job(r.job, process, error_number);
  }
  if (failed != nullptr) {
    *failed_call = failed;
    return -1;
  }
  CloseHandle(process.hThread);
  record_child(pipeline, process, r.job);
  r.job = nullptr; // the table's now

  // The child holds its own copies; ours go, except the standard ones
  // passed as themselves.
  for (int target = 0; target < 3; ++target) {
    bool earlier =
        (target > 0 && handed[target] == handed[0]) || (target > 1 && handed[target] == handed[1]);
    if (handed[target] != target && !earlier)
      _close(handed[target]);
  }
  return static_cast<int>(process.dwProcessId);
}

// --- the table's other operations ---------------------------------------------

// open_file in the table's form: the descriptor, or -1 with errno set.
int open_for_table(const char *name, bool writing, int binary, int append, int no_follow) {
  int fd;
  if (int error = open_file(name, writing, binary, append, no_follow, &fd)) {
    errno = error;
    return -1;
  }
  return fd;
}

int windows_open_in(pex_pipeline *, const char *name, int binary) {
  return open_for_table(name, /*writing=*/false, binary, /*append=*/0, /*no_follow=*/0);
}

int windows_open_out(pex_pipeline *, const char *name, int binary, int append, int no_follow) {
  return open_for_table(name, /*writing=*/true, binary, append, no_follow);
}

int windows_close_fd(pex_pipeline *, int fd) { return _close(fd); }

// Splits 100-nanosecond units into whole seconds and microseconds.
void split_time(const FILETIME &time, std::int64_t *seconds, std::int64_t *microseconds) {
  std::uint64_t units =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  std::uint64_t total = units / 10;
  *seconds = static_cast<std::int64_t>(total / 1000000);
  *microseconds = static_cast<std::int64_t>(total % 1000000);
}

// Once the caller's stream is at its end, which in text mode may be a byte
// 0x1A, reads and drops what is left in its pipe, so that a stage writing on
// past that byte does not wait for a reader for ever (docs/design.md, "The
// Windows backend").
void drop_unreadable_rest(FILE *stream) {
  if (stream == nullptr || !std::feof(stream))
    return;
  HANDLE handle = handle_of(_fileno(stream));
  if (handle == nullptr || GetFileType(handle) != FILE_TYPE_PIPE)
    return;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
}

// Waits for the child `pid`, ending it first after the grace with
// `terminate_first`, and takes its status and times. Null, or the name of
// the call that failed.
const char *wait_for_child(pex_pipeline *pipeline, int pid, int *status, pex_stage_times *times,
                           int terminate_first, int *error) {
  auto *table = static_cast<child_table *>(pipeline->backend_data);
  int index = -1;
  for (int i = 0; table != nullptr && i < table->count; ++i)
    if (table->entries[i].pid == pid)
      index = i;
  if (index < 0)
    return step_failed("WaitForSingleObject", ECHILD, error);
  if (!terminate_first) {
    drop_unreadable_rest(pipeline->output_stream);
    drop_unreadable_rest(pipeline->error_stream);
  }
  child_entry child = table->entries[index];
  // The entry goes whatever happens next: a child whose wait failed counts
  // as waited for, and nobody will ask for it again.
  table->entries[index] = table->entries[--table->count];

  // Release has closed the child's pipe ends: most children end by
  // themselves within the grace. The others are ended.
  if (terminate_first && WaitForSingleObject(child.process, pex_release_grace_ms) == WAIT_TIMEOUT)
    TerminateProcess(child.process, 1);

  const char *failed = nullptr;
  DWORD code;
  if (WaitForSingleObject(child.process, INFINITE) != WAIT_OBJECT_0)
    failed = step_failed("WaitForSingleObject", last_error(), error);
  else if (!GetExitCodeProcess(child.process, &code))
    failed = step_failed("GetExitCodeProcess", last_error(), error);
  else
    *status = static_cast<int>(code);

  FILETIME creation, exit, kernel, user;
  if (failed == nullptr && times != nullptr) {
    if (GetProcessTimes(child.process, &creation, &exit, &kernel, &user)) {
      split_time(user, &times->user_seconds, &times->user_microseconds);
      split_time(kernel, &times->system_seconds, &times->system_microseconds);
    } else {
      *times = pex_stage_times{};
    }
  }
  CloseHandle(child.process);
  close_handle(child.job); // ends what the child started and left running
  return failed;
}

int windows_wait_child(pex_pipeline *pipeline, int pid, int *status, pex_stage_times *times,
                       int terminate_first, const char **failed_call, int *error_number) {
  const char *failed = wait_for_child(pipeline, pid, status, times, terminate_first, error_number);
  if (failed == nullptr)
    return 0;
  *failed_call = failed;
  return -1;
}

// Both ends of a new pipe, in `fds`. 0, or the error number.
int pipe_fds(int fds[2], int binary) {
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0))
    return last_error();
  if (int error = fd_from_handle(read_end, _O_RDONLY | mode_flag(binary), &fds[0])) {
    CloseHandle(write_end);
    return error;
  }
  if (int error = fd_from_handle(write_end, _O_WRONLY | mode_flag(binary), &fds[1])) {
    _close(fds[0]);
    return error;
  }
  return 0;
}

int windows_make_pipe(pex_pipeline *, int fds[2], int binary) {
  if (int error = pipe_fds(fds, binary)) {
    errno = error;
    return -1;
  }
  return 0;
}

FILE *windows_stream_from_fd(pex_pipeline *, int fd, int binary) {
  if (_setmode(fd, mode_flag(binary)) < 0)
    return nullptr;
  return _fdopen(fd, binary != 0 ? "rb" : "r");
}

// No child inherits the descriptor's handle: none of this backend's
// handles is inheritable.
FILE *windows_stream_to_fd(pex_pipeline *, int fd, int binary) {
  if (_setmode(fd, mode_flag(binary)) < 0)
    return nullptr;
  return _fdopen(fd, binary != 0 ? "wb" : "w");
}

// Children still in the table were never waited for (release waits for
// every one, so only a caller that bypassed it leaves any): their handles
// are closed, which ends those started with PEX_END_WITH_PARENT.
void windows_finish(pex_pipeline *pipeline) {
  auto *table = static_cast<child_table *>(pipeline->backend_data);
  if (table == nullptr)
    return;
  for (int i = 0; i < table->count; ++i) {
    CloseHandle(table->entries[i].process);
    close_handle(table->entries[i].job);
  }
  std::free(table->entries);
  std::free(table);
  pipeline->backend_data = nullptr;
}

} // namespace

int windows_errno(unsigned long error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME:
  case ERROR_MOD_NOT_FOUND:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case 740: // ERROR_ELEVATION_REQUIRED, which mingw-w64's headers lack
    return EACCES;
  case ERROR_BAD_EXE_FORMAT:
  case ERROR_EXE_MACHINE_TYPE_MISMATCH:
  case ERROR_BAD_FORMAT:
  case ERROR_EXE_MARKED_INVALID:
  case ERROR_INVALID_EXE_SIGNATURE:
    return ENOEXEC;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
  case ERROR_COMMITMENT_LIMIT:
  case ERROR_NO_SYSTEM_RESOURCES:
    return ENOMEM;
  case ERROR_TOO_MANY_OPEN_FILES:
    return EMFILE;
  case ERROR_INVALID_HANDLE:
    return EBADF;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_BROKEN_PIPE:
  case ERROR_NO_DATA:
    return EPIPE;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_WRITE_PROTECT:
    return EROFS;
  case ERROR_DIRECTORY:
    return ENOTDIR;
  case ERROR_CANT_RESOLVE_FILENAME:
  case 681: // ERROR_STOPPED_ON_SYMLINK, likewise
    return ELOOP;
  case ERROR_WAIT_NO_CHILDREN:
    return ECHILD;
  default:
    return EINVAL;
  }
}

constinit const pex_backend windows_backend = {
    .open_in = windows_open_in,
    .open_out = windows_open_out,
    .spawn_child = windows_spawn_child,
    .close_fd = windows_close_fd,
    .wait_child = windows_wait_child,
    .make_pipe = windows_make_pipe,
    .stream_from_fd = windows_stream_from_fd,
    .stream_to_fd = windows_stream_to_fd,
    .finish = windows_finish,
};
