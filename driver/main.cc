// SPDX-License-Identifier: MIT
// The driver of vex-ar, vex-nm and vex-ranlib. One source, built three
// times; the build passes the personality (PERSONALITY_TOOL,
// PERSONALITY_PROGRAM, PERSONALITY_DASH_FIRST), the installation settings
// (CONFIG_*) and the host's executable suffix (HOST_EXE_SUFFIX: ".exe" on
// Windows) as compile definitions. What differs between hosts (the entry
// point, the program's own path, what a tool's status means) is behind
// driver/host.h and driver/status.h.
//
// A run is one straight pass: work out the program path, build the two search
// lists, take the first "-B" out of the command line, find the plug-in and
// the tool, run the tool with "--plugin" and the plug-in's path in front of
// the user's arguments, and end with the tool's exit status.
//
// Start-up cost matters here: the programs run once per archive step of a
// build. Keep this file free of static constructors, of <iostream> and of
// any work the steps above do not need. Every string built here lives until
// the process ends; nothing is freed on purpose.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/host.h"
#include "driver/status.h"
#include "pipeline/pex.h"
#include "search/relocate.h"
#include "search/search_list.h"
#include "support/alloc.h"
#include "support/env.h"
#include "support/join.h"

#if !defined(PERSONALITY_TOOL) || !defined(PERSONALITY_PROGRAM) || !defined(PERSONALITY_DASH_FIRST)
#error "the build must define the personality"
#endif
#if !defined(CONFIG_BINDIR) || !defined(CONFIG_LIBDIR) || !defined(CONFIG_LIBEXECDIR) ||           \
    !defined(CONFIG_TARGET) || !defined(CONFIG_VERSION) || !defined(CONFIG_PLUGIN) ||              \
    !defined(HOST_EXE_SUFFIX)
#error "the build must define the installation settings"
#endif

namespace {

// The same text in all three programs, naming vex-ar and ar on purpose.
constexpr char usage_text[] = "Usage: vex-ar [-B prefix] ar arguments ...\n";
static_assert(sizeof usage_text - 1 == 43);

constexpr char plugin_name[] = CONFIG_PLUGIN;
char plugin_option[] = "--plugin";

// Zero-filled records are valid empty lists, so both are constant-initialised.
constinit search_list tool_dirs{};
constinit search_list user_path{};

// Whether VEX_TRACE is on (start_up).
constinit bool tracing = false;

} // namespace

// Strings built on the way live until the process ends and are never freed.
// They are kept here rather than in locals so that they stay reachable, and a
// leak checker run at exit sees them as the live data they are. The record
// has external linkage so that the compiler cannot drop the stores into it as
// unread.
struct kept_strings {
  char *program_path;
  char *resolved_program;
  char *libdir;
  char *libexecdir;
  char *tool_dir_strings[2];
  char *prefix_dir;
  char *plugin;
  char *tool;
  char **tool_argv;
  char *pipeline_name;
  char *traced_command;
};
constinit kept_strings driver_kept{};

namespace {

// Start-up: the program path, the relocated directories and both lists.
void start_up(const char *argv0) {
  // VEX_TRACE set to anything but the empty string switches on the search
  // lists' own trace, so that a user whose lookup failed can see every
  // directory tried, and the driver's lines of what was found and run. It
  // must come before the lists are built: splitting is traced too. Unset,
  // the cost is this one getenv.
  char *owned;
  if (const char *trace = env_value("VEX_TRACE", &owned); trace != nullptr && trace[0] != '\0') {
    tracing = true;
    search_set_trace(true);
  }
  std::free(owned);

  const char *program_path = driver_program_path(argv0);
  // Set, even to an empty value: the prefix is joined to the program's file
  // name with nothing in between.
  if (const char *exec_prefix = env_value("VEX_EXEC_PREFIX", &owned)) {
    program_path = driver_kept.program_path =
        join_strings(exec_prefix, PERSONALITY_PROGRAM HOST_EXE_SUFFIX, nullptr);
    std::free(owned);
  }

  // The program is looked up and its links resolved once, for both
  // directories.
  const char *resolved = driver_kept.resolved_program =
      relocate_program_path(program_path, /*resolve_links=*/true);
  driver_kept.libdir = relocate_prefix_from_path(resolved, CONFIG_BINDIR, CONFIG_LIBDIR);
  const char *libdir = driver_kept.libdir ? driver_kept.libdir : CONFIG_LIBDIR;
  driver_kept.libexecdir = relocate_prefix_from_path(resolved, CONFIG_BINDIR, CONFIG_LIBEXECDIR);
  const char *libexecdir = driver_kept.libexecdir ? driver_kept.libexecdir : CONFIG_LIBEXECDIR;

  // From the library's version directory four levels up is the installation
  // prefix; from there into the target's own "bin". No normalisation: the
  // ".." parts stay, so the version directory has to exist.
  const char *climb = "../../../../" CONFIG_TARGET "/";
  driver_kept.tool_dir_strings[0] =
      join_strings(libdir, CONFIG_TARGET "/" CONFIG_VERSION "/", climb, "bin", nullptr);
  search_list_from_string(driver_kept.tool_dir_strings[0], &tool_dirs);
  driver_kept.tool_dir_strings[1] =
      join_strings(libexecdir, CONFIG_TARGET "/" CONFIG_VERSION "/", nullptr);
  search_list_from_string(driver_kept.tool_dir_strings[1], &tool_dirs);
  // "PATH" is split only when the tool is not in the toolchain's own
  // directories, the rare case; the trace shows every list up front.
  if (tracing)
    search_list_from_env("PATH", &user_path);
}

// Removes argv[index] in place: the elements after it, through the
// terminating null pointer, move down one place.
void remove_argument(char **argv, int &count, int index) {
  std::memmove(&argv[index], &argv[index + 1],
               static_cast<std::size_t>(count - index) * sizeof(char *));
  --count;
}

// The "-B" option: the first element that begins with "-B", scanning from
// element 0 (the program's own name included), is the option. Later ones
// reach the tool as ordinary arguments.
void take_prefix_option(char **argv, int &count) {
  for (int i = 0; i < count; ++i) {
    char *option = argv[i];
    if (option[0] != '-' || option[1] != 'B')
      continue;
    remove_argument(argv, count, i);
    const char *dir = option + 2;
    if (*dir == '\0') {
      // Separate form: the next element, whatever it holds, is the directory.
      dir = argv[i];
      if (dir == nullptr) {
        std::fputs(usage_text, stderr);
        std::exit(1);
      }
      remove_argument(argv, count, i);
    }
    // A bare drive letter ("-BZ:") stands for the drive's current folder,
    // which a separator would turn into its root.
    std::size_t len = std::strlen(dir);
    if (len > 0 && !path_is_separator(dir[len - 1]) && !path_is_bare_drive(dir))
      dir = driver_kept.prefix_dir = join_strings(dir, path_separator_to_add(dir), nullptr);
    search_list_prepend(&user_path, dir);
    search_list_prepend(&tool_dirs, dir);
    return;
  }
}

// With the trace on, the line under a lookup's "Looking for" line that names
// the file found. A lookup that finds nothing adds no line.
void trace_found(const char *path) {
  if (tracing)
    std::fprintf(stderr, "  - found: %s\n", path);
}

// Whether `c` stands for itself in a POSIX shell's command line.
bool shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("%+,-./:=@_", c) != nullptr;
}

// The command line `argv` (null-terminated), each argument as a POSIX shell
// reads back exactly: as it is when every character stands for itself, else
// in single quotes (an empty one as ''), a quote inside written as '\''.
char *shell_command_line(char *const *argv) {
  std::uint64_t size = 1;
  for (char *const *arg = argv; *arg != nullptr; ++arg)
    size += 3 + 4 * static_cast<std::uint64_t>(std::strlen(*arg)); // "'" each side, a space
  char *line = static_cast<char *>(checked_alloc(size));
  char *out = line;
  for (char *const *arg = argv; *arg != nullptr; ++arg) {
    if (arg != argv)
      *out++ = ' ';
    const char *a = *arg;
    bool plain = *a != '\0';
    for (const char *c = a; *c != '\0' && plain; ++c)
      plain = shell_safe(*c);
    if (plain) {
      std::size_t len = std::strlen(a);
      std::memcpy(out, a, len);
      out += len;
      continue;
    }
    *out++ = '\'';
    for (const char *c = a; *c != '\0'; ++c) {
      if (*c == '\'') {
        std::memcpy(out, "'\\''", 4);
        out += 4;
      } else {
        *out++ = *c;
      }
    }
    *out++ = '\'';
  }
  *out = '\0';
  return line;
}

} // namespace

int driver_main(int argc, char **argv) {
  int count = argc;
  start_up(argv[0]);
  take_prefix_option(argv, count);

  // Element 0 after the option was taken out. The host always hands over a
  // name today, but an empty vector must not reach the messages as null.
  const char *name = count > 0 ? argv[0] : PERSONALITY_PROGRAM;

  // Lookups: the plug-in only along the toolchain's directories; the tool
  // there, or under its target-qualified name along "PATH".
  char *plugin = driver_kept.plugin = search_list_find(&tool_dirs, plugin_name, R_OK);
  if (plugin == nullptr) {
    std::fprintf(stderr, "%s: Cannot find plugin '%s'\n", name, plugin_name);
    return 1;
  }
  trace_found(plugin);
  char *tool = driver_kept.tool =
      search_list_find(&tool_dirs, PERSONALITY_TOOL HOST_EXE_SUFFIX, X_OK);
  if (tool == nullptr) {
    const char *qualified = CONFIG_TARGET "-" PERSONALITY_TOOL HOST_EXE_SUFFIX;
    // The entries of "PATH" go after the "-B" directory that may be there.
    if (!tracing)
      search_list_from_env("PATH", &user_path);
    tool = driver_kept.tool = search_list_find(&user_path, qualified, X_OK);
    if (tool == nullptr) {
      std::fprintf(stderr, "%s: Cannot find binary '%s'\n", name, qualified);
      return 1;
    }
  }
  trace_found(tool);

  // The tool's argument vector: tool, "--plugin", plug-in, then the user's
  // arguments. One slot more than the vector needs stays null.
  char **tool_argv = driver_kept.tool_argv =
      static_cast<char **>(checked_zalloc(static_cast<std::uint64_t>(count) + 4, sizeof(char *)));
  // The tool and the plug-in as the host hands them on (driver_tool_path);
  // the messages name the tool as found.
  tool_argv[0] = driver_tool_path(tool);
  tool_argv[1] = plugin_option;
  tool_argv[2] = driver_tool_path(plugin);
  // The archiver takes its operation letters without a dash; one is put in
  // front. Not in front of a response file ("@all.txt"): the archiver reads
  // the operation from the file, and "-@all.txt" would be an unknown option.
  if (PERSONALITY_DASH_FIRST && count >= 2 && argv[1][0] != '-' && argv[1][0] != '@')
    argv[1] = join_strings("-", argv[1], nullptr);
  for (int i = 1; i < count; ++i)
    tool_argv[i + 2] = argv[i];
  if (tracing)
    std::fprintf(stderr, "Running: %s\n",
                 driver_kept.traced_command = shell_command_line(tool_argv));

  // The run: the tool inherits the wrapper's standard streams and
  // environment. The file found is the file run: no second search of "PATH"
  // (a bare name that an empty "-B" found is taken in the working
  // directory), and a file the system refuses to execute is an error, not a
  // shell script. The tool ends with the wrapper (POSIX hosts send it
  // SIGTERM, Windows ends its job), so a build that kills the wrapper does
  // not leave the tool writing.
  driver_prepare_tool_start();
  int status = 0;
  int error_number = 0;
  driver_kept.pipeline_name = join_strings("vex-", tool, nullptr);
  const char *message = pex_run_single(
      PEX_FINAL | PEX_END_WITH_PARENT, tool_argv[0], tool_argv, driver_kept.pipeline_name,
      /*output_name=*/nullptr, /*ERRNAME=*/nullptr, &status, &error_number);
  if (message != nullptr) {
    std::fprintf(stderr, "Error running %s: %s\n", tool, message);
    return 1;
  }
  return driver_exit_status(tool, status);
}
