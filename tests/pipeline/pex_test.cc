// SPDX-License-Identifier: MIT
// The pipeline object: first against the recording backend (wiring, every
// failure and its clean-up, waiting and release), then against the host's
// own backend with the helper child program as stages.

#include <fcntl.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

extern char **environ;

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pex.h"
#include "pipeline/pex_internal.h"
#include "tests/common/test_util.h"
#include "tests/pipeline/pex_fixture.h"

namespace vex_test {
namespace {

using vex_test::PrintTo;

// ---------------------------------------------------------------------------
// Recording backend.

// One add-stage call that fails: the pipeline it meets (made with the flags
// and temp base, then `before`), the call, what it reports, and what holds
// after it (`after`, besides the checks every case makes).
struct FailureCase {
  const char *name = "";
  int pipeline_flags = 0;
  const char *temp_base = nullptr; // "@" is the test folder
  std::function<void(FakePexTest &)> before = {};
  int stage_flags = 0;
  const char *output_name = ""; // "" for none
  const char *errname = "";     // "" for none
  const char *message = "";
  int error = 0;
  bool spawned = false; // the backend was asked to start the child
  std::function<void(FakePexTest &)> after = {};
};

class StageFailureTest : public FakePexTest, public ::testing::WithParamInterface<FailureCase> {};

const FailureCase failure_cases[] = {
#if !defined(_WIN32) // Windows has no device on which every write fails
    {.name = "InputStreamCloseFails",
     .before =
         [](FakePexTest &t) {
           FILE *s = pex_write_input(t.p, 0, "/dev/full");
           ASSERT_NE(s, nullptr);
           std::fputs("lost", s);
         },
     .stage_flags = PEX_FINAL,
     .message = "closing pipeline input file",
     .error = ENOSPC,
     .after =
         [](FakePexTest &t) {
           EXPECT_EQ(t.p->input_stream, nullptr);
           EXPECT_TRUE(t.fake.opens.empty());
         }},
#endif
    {.name = "EarlierWaitFails",
     .temp_base = "@/job",
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::wait_child,
                       {.error = ECHILD, .call = "wait", .pid = RecordingBackend::first_pid});
         },
     .stage_flags = PEX_FINAL,
     .message = "wait",
     .error = ECHILD,
     .after =
         [](FakePexTest &t) {
           pex_pipeline *p = t.p;
           EXPECT_EQ(p->waited_count, 1);
           EXPECT_EQ(p->next_input_path, nullptr); // complete: nothing more reads it
           EXPECT_EQ(t.fake.opens.size(), 1u); // no open_in
           // The child whose wait failed gets -1, which on POSIX hosts reads
           // as neither exited nor signalled.
           int status = 0;
           ASSERT_EQ(pex_get_status(p, 1, &status), 1);
           EXPECT_EQ(status, -1);
           EXPECT_EQ(t.fake.waits.size(), 1u);
         }},
    {.name = "OpenInFails",
     .temp_base = "@/job",
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::open_in, {.error = EACCES});
         },
     .stage_flags = PEX_FINAL,
     .message = "open temporary file",
     .error = EACCES,
     .after =
         [](FakePexTest &t) {
           EXPECT_EQ(t.p->next_input_path, nullptr);
           EXPECT_EQ(t.p->waited_count, 1);
         }},
    {.name = "AlreadyComplete",
     .pipeline_flags = PEX_PIPED,
     .before = [](FakePexTest &t) { t.add(PEX_FINAL); },
     .message = "pipeline already complete",
     .after = [](FakePexTest &t) { EXPECT_TRUE(t.fake.opens.empty()); }},
    {.name = "FinalOutputOpenFails",
     .pipeline_flags = PEX_PIPED,
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::open_out, {.error = EACCES, .name = t.dir / "out"});
         },
     .stage_flags = PEX_FINAL | PEX_OUT_APPEND,
     .output_name = "@/out",
     .message = "open temporary output file",
     .error = EACCES,
     .after =
         [](FakePexTest &t) {
           EXPECT_EQ(t.p->next_input_fd, -1);
           EXPECT_EQ(t.fake.opens.back().append, 1);
           int error = -1;
           EXPECT_STREQ(pex_add_stage(t.p, PEX_FINAL, "x", nullptr, nullptr, nullptr, &error),
                        "pipeline already complete");
         }},
    {.name = "FinalSuffixWithoutTempBase",
     .before = [](FakePexTest &t) { t.fake.fail(slot::open_out, {.error = ENOENT, .name = ""}); },
     .stage_flags = PEX_FINAL | PEX_NAME_IS_SUFFIX,
     .output_name = ".s",
     .message = "open temporary output file",
     .error = ENOENT,
     .after = [](FakePexTest &t) { EXPECT_EQ(t.fake.opens.back().name, ""); }},
    {.name = "OutputPipeFails",
     .pipeline_flags = PEX_PIPED,
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::make_pipe, {.error = EMFILE, .nth = 1});
         },
     .message = "pipe",
     .error = EMFILE,
     .after =
         [](FakePexTest &t) {
           // The read end of the first pipe was closed by the clean-up; the
           // pipeline lets go of it and counts as complete.
           EXPECT_EQ(t.p->next_input_fd, -1);
           int error = -1;
           EXPECT_STREQ(pex_add_stage(t.p, PEX_FINAL, "x", nullptr, nullptr, nullptr, &error),
                        "pipeline already complete");
         }},
    {.name = "NoIntermediateName",
     .temp_base = "@/missing/job",
     .before = [](FakePexTest &t) { t.add(0, "@/first"); },
     .message = "could not create temporary file",
     .error = ENOENT,
     .after =
         [](FakePexTest &t) {
           EXPECT_EQ(t.p->next_input_path, nullptr);
           EXPECT_EQ(t.fake.opens.size(), 2u); // first's output, then its input
         }},
    {.name = "IntermediateOpenFails",
     .temp_base = "@/job",
     .before =
         [](FakePexTest &t) {
           t.fake.fail(slot::open_out, {.error = EACCES, .name = t.dir / "mid"});
         },
     .output_name = "@/mid",
     .message = "open temporary output file",
     .error = EACCES,
     .after =
         [](FakePexTest &t) {
           // The file is no stage's input, but release still removes it.
           pex_pipeline *p = t.p;
           EXPECT_EQ(p->next_input_path, nullptr);
           ASSERT_EQ(p->temp_file_count, 1);
           EXPECT_EQ(std::string(p->temp_files[0]), t.dir / "mid");
         }},
    {.name = "ErrnameWithPipe",
     .pipeline_flags = PEX_PIPED,
     .stage_flags = PEX_STDERR_TO_PIPE,
     .errname = "@/err",
     .message = "both ERRNAME and PEX_STDERR_TO_PIPE specified.",
     .after =
         [](FakePexTest &t) {
           EXPECT_TRUE(t.fake.opens.empty());
           EXPECT_EQ(t.p->error_pipe_fd, -1);
           EXPECT_EQ(t.p->next_input_fd, -1); // the next stage's pipe is gone with it
         }},
    {.name = "PendingErrorPipe",
     .pipeline_flags = PEX_PIPED,
     .before = [](FakePexTest &t) { t.add(PEX_STDERR_TO_PIPE); },
     .stage_flags = PEX_FINAL,
     .message = "PEX_STDERR_TO_PIPE used in the middle of pipeline",
     .after = [](FakePexTest &t) { EXPECT_GT(t.p->error_pipe_fd, 0); }},
    {.name = "PendingErrorPipeWithFlag",
     .pipeline_flags = PEX_PIPED,
     .before = [](FakePexTest &t) { t.add(PEX_STDERR_TO_PIPE); },
     .stage_flags = PEX_STDERR_TO_PIPE,
     .message = "PEX_STDERR_TO_PIPE used in the middle of pipeline"},
    {.name = "ErrorFileOpenFails",
     .pipeline_flags = PEX_PIPED,
     .before =
         [](FakePexTest &t) {
           t.fake.fail(slot::open_out, {.error = EROFS, .name = t.dir / "err"});
         },
     .stage_flags = PEX_ERR_APPEND | PEX_ERR_BINARY,
     .errname = "@/err",
     .message = "open error file",
     .error = EROFS,
     .after =
         [](FakePexTest &t) {
           EXPECT_EQ(t.fake.opens.back().binary, 1);
           EXPECT_EQ(t.fake.opens.back().append, 1);
         }},
    {.name = "ErrorPipeFails",
     .pipeline_flags = PEX_PIPED,
     .before = [](FakePexTest &t) { t.fake.fail(slot::make_pipe, {.error = ENFILE, .nth = 2}); },
     .stage_flags = PEX_STDERR_TO_PIPE,
     .message = "pipe",
     .error = ENFILE,
     .after =
         [](FakePexTest &t) {
           EXPECT_EQ(t.p->error_pipe_fd, -1);
           EXPECT_EQ(t.p->next_input_fd, -1);
         }},
    {.name = "SpawnFails",
     .pipeline_flags = PEX_PIPED,
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::spawn_child, {.error = ENOENT, .call = "execv"});
         },
     .stage_flags = PEX_STDERR_TO_PIPE,
     .message = "execv",
     .error = ENOENT,
     .spawned = true,
     .after =
         [](FakePexTest &t) {
           EXPECT_GT(t.p->error_pipe_fd, 0); // pending: the caller may still take it
           EXPECT_EQ(t.p->child_count, 1);
         }},
    {.name = "SpawnFailsInTempFilePipeline",
     .temp_base = "@/job",
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::spawn_child, {.error = EAGAIN, .call = "vfork"});
         },
     .stage_flags = PEX_FINAL,
     .output_name = "@/out",
     .errname = "@/err",
     .message = "vfork",
     .error = EAGAIN,
     .spawned = true},
    // A close that failed in the child is a failed start like any other:
    // every descriptor the call made is closed.
    {.name = "SpawnCloseFails",
     .pipeline_flags = PEX_PIPED,
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::spawn_child, {.error = EIO, .call = "close"});
         },
     .stage_flags = PEX_FINAL,
     .errname = "@/err",
     .message = "close",
     .error = EIO,
     .spawned = true},
    // A backend that fails without a name still fails.
    {.name = "SpawnFailsUnnamed",
     .pipeline_flags = PEX_PIPED,
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::spawn_child, {.error = EIO});
         },
     .stage_flags = PEX_FINAL,
     .errname = "@/err",
     .message = "",
     .error = EIO,
     .spawned = true},
    {.name = "EarlierWaitFailsUnnamed",
     .temp_base = "@/job",
     .before =
         [](FakePexTest &t) {
           t.add(0);
           t.fake.fail(slot::wait_child, {.error = ECHILD, .pid = RecordingBackend::first_pid});
         },
     .stage_flags = PEX_FINAL,
     .message = "",
     .error = ECHILD},
};

TEST_P(StageFailureTest, FailsWithItsMessageAndCleansUp) {
  const FailureCase &c = GetParam();
  create(c.pipeline_flags, c.temp_base);
  if (c.before)
    c.before(*this);
  ASSERT_EQ(fake.problems(), "");
  std::size_t spawns = fake.spawns.size();
  int children = p->child_count;
  std::string out = at(c.output_name, dir.path()), err = at(c.errname, dir.path());

  int error = -1;
  const char *message =
      pex_add_stage(p, c.stage_flags, "stage", args.get(), or_null(out), or_null(err), &error);

  EXPECT_STREQ(message, c.message);
  EXPECT_EQ(error, c.error) << std::strerror(error);
  EXPECT_EQ(fake.spawns.size(), spawns + (c.spawned ? 1 : 0));
  EXPECT_EQ(p->child_count, children);
  if (c.after)
    c.after(*this);
  // The clean-up closed exactly what the call opened and did not keep.
  EXPECT_EQ(fake.problems(), "");
  EXPECT_EQ(fake.open_descriptors(), held());
  // What the next stage would have read is taken or lost: the pipeline is
  // complete, and no later stage reads an empty pipe or file in its place.
  error = -1;
  EXPECT_STREQ(pex_add_stage(p, PEX_FINAL, "stage", args.get(), nullptr, nullptr, &error),
               "pipeline already complete");
  EXPECT_EQ(error, 0);
  release();
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, StageFailureTest, ::testing::ValuesIn(failure_cases), case_name);

TEST_F(FakePexTest, PipedStagesAreWiredThroughPipes) {
  create(PEX_PIPED | PEX_TIMING);
  add(PEX_OUT_BINARY);
  add(0);
  add(PEX_FINAL | PEX_LOOKUP_PATH | PEX_MERGE_STDERR);
  ASSERT_EQ(fake.spawns.size(), 3u);
  const auto &s = fake.spawns;
  EXPECT_EQ(fake.pipe_binary, (std::vector<int>{1, 0}));
  // Stage 1 reads the parent's input and must not keep its pipe's read end.
  EXPECT_EQ(s[0].in_fd, 0);
  EXPECT_EQ(s[0].extra_fd, s[1].in_fd);
  EXPECT_EQ(s[1].extra_fd, s[2].in_fd);
  EXPECT_NE(s[0].out_fd, s[1].out_fd);
  EXPECT_EQ(s[2].out_fd, 1);
  EXPECT_EQ(s[2].extra_fd, -1);
  for (const auto &spawn : s)
    EXPECT_EQ(spawn.err_fd, 2);
  // The whole flags reach the backend.
  EXPECT_EQ(s[2].flags, PEX_FINAL | PEX_LOOKUP_PATH | PEX_MERGE_STDERR);
  EXPECT_EQ(p->next_input_fd, -1);
  EXPECT_TRUE(fake.waits.empty()); // a piped pipeline waits only when asked
  EXPECT_EQ(fake.open_descriptors(), std::vector<int>{});
  release();
  // Release terminates and waits in order of starting, without times.
  ASSERT_EQ(fake.waits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fake.waits[i].pid, RecordingBackend::first_pid + i);
    EXPECT_EQ(fake.waits[i].terminate_first, 1);
    EXPECT_FALSE(fake.waits[i].with_times);
  }
}

TEST_F(FakePexTest, TempFileStagesWaitForTheirPredecessors) {
  create(0, "@/job");
  add(PEX_OUT_APPEND);
  ASSERT_NE(p->next_input_path, nullptr);
  std::string first = p->next_input_path;
  EXPECT_TRUE(exists(first));
  add(PEX_IN_BINARY, "@/second");
  add(PEX_FINAL | PEX_OUT_BINARY, "@/result");
  // Each stage opens its input only after every earlier child was waited for.
  EXPECT_EQ(fake.events, (std::vector<std::string>{
                             "open 100", "spawn 5000", "wait 5000", "open 101", "open 102",
                             "spawn 5001", "wait 5001", "open 103", "open 104", "spawn 5002"}));
  ASSERT_EQ(fake.opens.size(), 5u);
  EXPECT_EQ(fake.opens[0].name, first);
  EXPECT_EQ(fake.opens[0].append, 1);
  EXPECT_EQ(fake.opens[1].name, first); // open_in
  EXPECT_EQ(fake.opens[1].binary, 1);
  EXPECT_EQ(fake.opens[2].name, dir / "second");
  EXPECT_EQ(fake.opens[4].name, dir / "result");
  EXPECT_EQ(fake.opens[4].binary, 1);
  // Only the name the pipeline made from the temp base refuses a planted
  // link; the caller's own names are opened as they are.
  EXPECT_EQ(fake.opens[0].no_follow, 1);
  EXPECT_EQ(fake.opens[2].no_follow, 0);
  EXPECT_EQ(fake.opens[4].no_follow, 0);
  for (const auto &spawn : fake.spawns)
    EXPECT_EQ(spawn.extra_fd, -1);
  // Both intermediate files, the named one included, are on the removal
  // list; the final output is not.
  ASSERT_EQ(p->temp_file_count, 2);
  EXPECT_EQ(std::string(p->temp_files[1]), dir / "second");
  write_file(dir / "second", "x");
  write_file(dir / "result", "x");
  release();
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"result"});
  unlink((dir / "result").c_str());
}

TEST_F(FakePexTest, RetainedTempNamesAreFreedByTheNextStage) {
  create(PEX_RETAIN_TEMPS, "@/job");
  add(0);
  ASSERT_NE(p->next_input_path, nullptr);
  EXPECT_EQ(p->next_input_path_owned, 1);
  EXPECT_EQ(p->temp_file_count, 0);
  std::string first = p->next_input_path;
  add(0, "@/named");
  EXPECT_EQ(p->next_input_path_owned, 0); // the caller's name, borrowed
  release();
  EXPECT_TRUE(exists(first));
  unlink(first.c_str());
}

TEST_F(FakePexTest, StatusesAfterAnEarlyWaitPassIncludeLaterChildren) {
  // Adding the second stage waits for the first; the last one has nobody
  // waiting for it until pex_get_status, which waits for it once.
  create(PEX_TIMING, "@/job");
  fake.statuses = {1 << 8, 2 << 8, 3 << 8};
  add(0);
  add(0);
  add(PEX_FINAL);
  EXPECT_EQ(p->waited_count, 2);
  int statuses[5] = {-7, -7, -7, -7, -7};
  ASSERT_EQ(pex_get_status(p, 5, statuses), 1);
  EXPECT_EQ(std::vector<int>(statuses, statuses + 5),
            (std::vector<int>{1 << 8, 2 << 8, 3 << 8, 0, 0}));
  int two[3] = {-7, -7, -7};
  ASSERT_EQ(pex_get_status(p, 2, two), 1);
  EXPECT_EQ(std::vector<int>(two, two + 3), (std::vector<int>{1 << 8, 2 << 8, -7}));

  pex_stage_times times[4];
  std::memset(times, 0x5a, sizeof times);
  ASSERT_EQ(pex_collect_times(p, 4, times), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(times[i].user_seconds, i + 1);
    EXPECT_EQ(times[i].system_microseconds, 1000 * (i + 1));
  }
  EXPECT_EQ(times[3].user_seconds, 0);
  EXPECT_EQ(times[3].system_microseconds, 0);
  release();
  EXPECT_EQ(fake.waits.size(), 3u); // each child waited for exactly once
  for (const auto &w : fake.waits)
    EXPECT_TRUE(w.with_times);
}

TEST_F(FakePexTest, ReleaseAfterAnEarlyWaitPassWaitsWithoutTimes) {
  // Release clears PEX_TIMING; the times array of the earlier pass is
  // shorter than the children and must not be written past.
  create(PEX_TIMING, "@/job");
  add(0);
  add(0);
  add(0);
  EXPECT_EQ(p->waited_count, 2);
  release();
  ASSERT_EQ(fake.waits.size(), 3u);
  EXPECT_FALSE(fake.waits[2].with_times);
  EXPECT_EQ(fake.waits[2].terminate_first, 1);
}

TEST_F(FakePexTest, CollectTimesNeedsTiming) {
  create(PEX_PIPED);
  add(PEX_FINAL);
  pex_stage_times times[1];
  EXPECT_EQ(pex_collect_times(p, 1, times), 0);
  int status = -1;
  EXPECT_EQ(pex_get_status(p, 1, &status), 1);
  release();
}

TEST_F(FakePexTest, FailedWaitMakesGetStatusFailWithoutTouchingTheArray) {
  create(PEX_PIPED);
  add(0);
  add(PEX_FINAL);
  fake.fail(slot::wait_child,
            {.error = EINTR, .call = "wait", .pid = RecordingBackend::first_pid + 1});
  int statuses[2] = {-7, -7};
  EXPECT_EQ(pex_get_status(p, 2, statuses), 0);
  EXPECT_EQ(statuses[0], -7);
  EXPECT_EQ(p->waited_count, 2); // both counted as waited
  release();
  EXPECT_EQ(fake.waits.size(), 2u);
}

TEST_F(FakePexTest, GetStatusWithoutChildren) {
  create(0);
  int statuses[2] = {-7, -7};
  EXPECT_EQ(pex_get_status(p, 2, statuses), 1);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  release();
}

TEST_F(FakePexTest, ReleaseClosesPipeEndsBeforeWaiting) {
  create(PEX_PIPED);
  add(PEX_STDERR_TO_PIPE);
  int out_end = p->next_input_fd, err_end = p->error_pipe_fd;
  fake.events.clear();
  release();
  EXPECT_EQ(fake.events,
            (std::vector<std::string>{"close " + std::to_string(out_end),
                                      "close " + std::to_string(err_end), "wait 5000", "finish"}));
}

TEST_F(FakePexTest, EnvironmentReachesTheBackend) {
  create(PEX_PIPED);
  Args env({"A=1"});
  int error = -1;
  ASSERT_EQ(
      pex_add_stage_env(p, PEX_FINAL, "stage", args.get(), env.get(), nullptr, nullptr, &error),
      nullptr);
  EXPECT_EQ(fake.spawns[0].env, env.get());
  release();
}

// pex_temp_name: which file a stage writes.
struct TempNameCase {
  const char *name = "";
  const char *temp_base = nullptr; // "@" is the test folder
  int flags = 0;
  const char *input = nullptr; // null for none
  const char *prefix = "";     // "@" the test folder, "%" the temporary directory
  bool random = false;         // six characters chosen by mkstemps follow the prefix
  const char *suffix = "";
  bool same_pointer = false; // the input name itself comes back
  bool file_made = false;
};

class TempNameTest : public FakePexTest, public ::testing::WithParamInterface<TempNameCase> {};

const TempNameCase temp_name_cases[] = {
    {.name = "PlainName",
     .temp_base = "@/job",
     .input = "@/given.o",
     .prefix = "@/given.o",
     .same_pointer = true},
    {.name = "SuffixJoinedToBase",
     .temp_base = "@/job",
     .flags = PEX_NAME_IS_SUFFIX,
     .input = ".s",
     .prefix = "@/job.s"},
    {.name = "SuffixWithoutBase",
     .flags = PEX_NAME_IS_SUFFIX,
     .input = ".s",
     .prefix = "%cc",
     .random = true,
     .suffix = ".s",
     .file_made = true},
    {.name = "NoNameBase",
     .temp_base = "@/job",
     .prefix = "@/job",
     .random = true,
     .file_made = true},
    {.name = "NoNameBaseEndingInX",
     .temp_base = "@/jobXXXXXX",
     .prefix = "@/job",
     .random = true,
     .file_made = true},
    {.name = "NoNameNoBase", .prefix = "%cc", .random = true, .file_made = true},
};

TEST_P(TempNameTest, NamesTheFile) {
  const TempNameCase &c = GetParam();
  create(0, c.temp_base);
  std::string input = c.input ? at(c.input, dir.path()) : "";
  const char *given = c.input ? input.c_str() : nullptr;
  const char *path = nullptr;
  ASSERT_EQ(pex_temp_name(p, c.flags, given, &path), 0);
  ASSERT_NE(path, nullptr);
  std::string name = path;
  bool same = path == given;
  if (!same)
    std::free(const_cast<char *>(path));
  EXPECT_EQ(same, c.same_pointer);

  std::string prefix;
  for (char ch : std::string(c.prefix))
    prefix += ch == '@' ? dir.path() : ch == '%' ? process_temp_dir() : std::string(1, ch);
  std::size_t random = c.random ? 6 : 0;
  ASSERT_EQ(name.size(), prefix.size() + random + std::strlen(c.suffix)) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.substr(prefix.size() + random), c.suffix);
  if (c.random) {
    EXPECT_NE(name.substr(prefix.size(), 6), "XXXXXX");
  }
  EXPECT_EQ(exists(name), c.file_made);
  if (c.file_made) {
    EXPECT_EQ(read_file(name), "");
    unlink(name.c_str());
  }
  release();
}

INSTANTIATE_TEST_SUITE_P(Table, TempNameTest, ::testing::ValuesIn(temp_name_cases), case_name);

TEST_F(FakePexTest, ShortTempBaseGetsSixXAppended) {
  // "XXXXX" has only five X characters: six more are appended, and the file
  // is made relative to the working directory.
  std::string old_cwd(4096, '\0');
  ASSERT_NE(getcwd(old_cwd.data(), old_cwd.size()), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  create(0, "XXXXX");
  const char *path = nullptr;
  ASSERT_EQ(pex_temp_name(p, 0, nullptr, &path), 0);
  ASSERT_NE(path, nullptr);
  std::string name = path;
  std::free(const_cast<char *>(path));
  EXPECT_EQ(name.size(), 11u);
  EXPECT_EQ(name.substr(0, 5), "XXXXX");
  EXPECT_TRUE(exists(dir / name));
  unlink((dir / name).c_str());
  ASSERT_EQ(chdir(old_cwd.c_str()), 0);
  release();
}

TEST_F(FakePexTest, TempNameFailsWhenTheBaseDirectoryIsMissing) {
  create(0, "@/missing/job");
  const char *path = "";
  EXPECT_EQ(pex_temp_name(p, 0, nullptr, &path), ENOENT);
  EXPECT_EQ(path, nullptr);
  release();
}

// ---------------------------------------------------------------------------
// The host's own backend, with the helper child program as stages.

class RealPexTest : public PexTest {
protected:
  // Adds a stage of the helper child that must start.
  void add(pex_pipeline *p, int flags, std::vector<std::string> modes, const char *out = nullptr,
           const char *err = nullptr) {
    Args args = child(std::move(modes));
    int error = -1;
    const char *message = pex_add_stage(p, flags, child_path(), args.get(), out, err, &error);
    ASSERT_EQ(message, nullptr) << message << ": " << std::strerror(error);
  }
  // Raw statuses of the first `n` children.
  std::vector<int> statuses(pex_pipeline *p, int n) {
    std::vector<int> result(static_cast<std::size_t>(n), -7);
    EXPECT_EQ(pex_get_status(p, n, result.data()), 1);
    return result;
  }

  TempDir dir;
};

// The raw status of a normal exit.
int exited(int code) { return exit_status(code); }

// A stage that ends abnormally, and the check of its raw status: killed by
// signal `sig` on POSIX hosts. Windows has no signals; there a stage ends
// with an exception code instead, as a crash ends it, and the code is its
// status.
#if defined(_WIN32)
std::vector<std::string> killed_by(int) { return {"exit", "0xC0000005"}; }
bool was_killed(int status, int) { return status == static_cast<int>(0xC0000005u); }
#else
std::vector<std::string> killed_by(int sig) { return {"kill", std::to_string(sig)}; }
bool was_killed(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
#endif

TEST_F(RealPexTest, PipedStagesRunConnected) {
  std::string result = dir / "result";
  PexHolder p(pex_create_native(PEX_PIPED, "pex_test", nullptr));
  add(p, 0, {"out", "one\n"});
  add(p, 0, {"copy", "--", "out", "two\n"});
  add(p, PEX_FINAL, {"copy", "--", "out", "three\n", "--", "exit", "4"}, result.c_str());
  EXPECT_EQ(statuses(p, 3), (std::vector<int>{0, 0, exited(4)}));
  p.release();
  EXPECT_EQ(read_file(result), "one\ntwo\nthree\n");
}

// A stage that fails to start in the middle of a pipeline leaves the
// earlier stage's output unread: a later stage is refused rather than given
// an empty input in its place.
TEST_F(RealPexTest, AFailedMiddleStageCompletesThePipeline) {
  for (int flags : {PEX_PIPED, 0}) {
    std::string base = dir / "job";
    PexHolder p(pex_create_native(flags, "pex_test", base.c_str()));
    add(p, 0, {"out", "one\n"});
    Args missing({"/nonexistent/vex-no-such-program"});
    int error = 0;
    EXPECT_NE(pex_add_stage(p, 0, missing.get()[0], missing.get(), nullptr, nullptr, &error),
              nullptr);
    EXPECT_STREQ(pex_add_stage(p, PEX_FINAL, child_path(), child({"copy"}).get(), nullptr, nullptr,
                               &error),
                 "pipeline already complete")
        << flags;
    // The first stage is still waited for. In a piped pipeline its pipe has
    // no reader left, and a write that comes late fails; its file was
    // written whole.
    int status = -7;
    ASSERT_EQ(pex_get_status(p, 1, &status), 1);
    if ((flags & PEX_PIPED) == 0) {
      EXPECT_EQ(status, exited(0));
    }
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

// A stage sees descriptors 0, 1 and 2 and what the test process itself lets
// every child inherit, nothing of the pipeline's other pipes and files.
class StageDescriptorsTest : public RealPexTest, public ::testing::WithParamInterface<int> {};

TEST_P(StageDescriptorsTest, StagesSeeOnlyTheirOwnDescriptors) {
  std::set<int> expected = inheritable_fds();
  expected.insert({0, 1, 2});
  std::string line;
  for (int fd : expected)
    line += std::to_string(fd) + "\n";

  std::string result = dir / "result", base = dir / "job";
  PexHolder p(pex_create_native(GetParam(), "pex_test", base.c_str()));
  add(p, 0, {"fds"});
  add(p, 0, {"copy", "--", "fds"});
  add(p, PEX_FINAL, {"copy", "--", "fds"}, result.c_str());
  EXPECT_EQ(statuses(p, 3), (std::vector<int>{0, 0, 0}));
  p.release();
  EXPECT_EQ(read_file(result), line + line + line);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"result"});
}

INSTANTIATE_TEST_SUITE_P(Pipelines, StageDescriptorsTest,
                         ::testing::Values(PEX_PIPED, 0, PEX_PIPED | PEX_TIMING),
                         [](const auto &info) {
                           return std::string(info.param == 0 ? "TempFiles" : "Piped") +
                                  std::to_string(info.index);
                         });

// A temp-file pipeline without names: the first stage writes a new file
// "cc" and six characters in the temporary directory, which release removes
// unless PEX_RETAIN_TEMPS.
class TempFilePipelineTest : public RealPexTest, public ::testing::WithParamInterface<int> {};

TEST_P(TempFilePipelineTest, IntermediateFileIsNamedPlacedAndRemoved) {
  const bool retain = (GetParam() & PEX_RETAIN_TEMPS) != 0;
  std::string result = dir / "result";
  PexHolder p(pex_create_native(GetParam(), "pex_test", nullptr));
  add(p, 0, {"out", "through a file\n"});
  std::vector<std::string> made = list_dir(process_temp_dir());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].size(), 8u);
  EXPECT_EQ(made[0].substr(0, 2), "cc");
  add(p, PEX_FINAL, {"copy"}, result.c_str());
  EXPECT_EQ(statuses(p, 2), (std::vector<int>{0, 0}));
  p.release();
  EXPECT_EQ(read_file(result), "through a file\n");
  if (retain) {
    ASSERT_EQ(list_dir(process_temp_dir()), made);
    EXPECT_EQ(read_file(process_temp_dir() + made[0]), "through a file\n");
    unlink((process_temp_dir() + made[0]).c_str());
  } else {
    EXPECT_EQ(list_dir(process_temp_dir()), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Retention, TempFilePipelineTest, ::testing::Values(0, PEX_RETAIN_TEMPS),
                         [](const auto &info) {
                           return std::string(info.param == 0 ? "Removed" : "Retained");
                         });

TEST_F(RealPexTest, IntermediateFilesFollowTheTempBase) {
  std::string base = dir / "job", result = dir / "result";
  PexHolder p(pex_create_native(0, "pex_test", base.c_str()));
  add(p, 0, {"out", "a"});
  add(p, PEX_NAME_IS_SUFFIX, {"copy", "--", "out", "b"}, ".s");
  std::vector<std::string> made = list_dir(dir.path());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0], "job.s"); // sorted: "." comes before letters and digits
  EXPECT_EQ(made[1].substr(0, 3), "job");
  EXPECT_EQ(made[1].size(), 9u);
  add(p, PEX_FINAL, {"copy"}, result.c_str());
  EXPECT_EQ(statuses(p, 3), (std::vector<int>{0, 0, 0}));
  p.release();
  EXPECT_EQ(read_file(result), "ab");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"result"});
}

// Output and error files, emptied or appended to.
struct RedirectCase {
  const char *name = "";
  int flags = 0;
  bool to_error_file = false; // the stage writes "new\n" to its error file, else its output
  const char *expected = "";  // in the file, which held "old\n"
};

class RedirectTest : public RealPexTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, WritesTheFile) {
  const RedirectCase &c = GetParam();
  std::string file = dir / "file";
  write_file(file, "old\n");
  PexHolder p(pex_create_native(0, "pex_test", nullptr));
  add(p, PEX_FINAL | c.flags, {c.to_error_file ? "err" : "out", "new\n"},
      c.to_error_file ? nullptr : file.c_str(), c.to_error_file ? file.c_str() : nullptr);
  EXPECT_EQ(statuses(p, 1), std::vector<int>{0});
  p.release();
  EXPECT_EQ(read_file(file), c.expected);
}

const RedirectCase redirect_cases[] = {
    {.name = "OutputTruncated", .expected = "new\n"},
    {.name = "OutputAppended", .flags = PEX_OUT_APPEND, .expected = "old\nnew\n"},
    {.name = "ErrorTruncated", .to_error_file = true, .expected = "new\n"},
    {.name = "ErrorAppended",
     .flags = PEX_ERR_APPEND,
     .to_error_file = true,
     .expected = "old\nnew\n"},
    {.name = "ErrorAppendLeavesOutputAlone",
     .flags = PEX_ERR_APPEND | PEX_OUT_BINARY,
     .to_error_file = true,
     .expected = "old\nnew\n"},
    {.name = "MergedIntoOutput", .flags = PEX_MERGE_STDERR, .expected = "new\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, RedirectTest, ::testing::ValuesIn(redirect_cases), case_name);

TEST_F(RealPexTest, MergedErrorsFollowTheOutput) {
  std::string out = dir / "out", err = dir / "err";
  PexHolder p(pex_create_native(0, "pex_test", nullptr));
  add(p, PEX_FINAL | PEX_MERGE_STDERR, {"both", "to out,", "to err"}, out.c_str(), err.c_str());
  EXPECT_EQ(statuses(p, 1), std::vector<int>{0});
  p.release();
  EXPECT_EQ(read_file(out), "to out,to err");
  EXPECT_EQ(read_file(err), ""); // opened, then replaced in the child
}

TEST_F(RealPexTest, ErrorsGoToAPipe) {
  PexHolder p(pex_create_native(PEX_PIPED, "pex_test", nullptr));
  add(p, PEX_FINAL | PEX_STDERR_TO_PIPE, {"err", "trouble\n", "--", "exit", "1"});
  FILE *errors = pex_stream_errors(p, 0);
  ASSERT_NE(errors, nullptr);
  char buffer[64] = {};
  ASSERT_NE(std::fgets(buffer, sizeof buffer, errors), nullptr);
  EXPECT_STREQ(buffer, "trouble\n");
  EXPECT_EQ(statuses(p, 1), std::vector<int>{exited(1)});
  p.release(); // closes the error stream
}

TEST_F(RealPexTest, StageRunsWithTheChosenEnvironment) {
  std::string out = dir / "out";
  Args env({"ALPHA=1", "BETA=two words"});
  Args args = child({"env"});
  char **before = environ;
  PexHolder p(pex_create_native(0, "pex_test", nullptr));
  int error = -1;
  ASSERT_EQ(pex_add_stage_env(p, PEX_FINAL, child_path(), args.get(), env.get(), out.c_str(),
                              nullptr, &error),
            nullptr);
  EXPECT_EQ(environ, before);
  EXPECT_EQ(statuses(p, 1), std::vector<int>{0});
  p.release();
  // In any order: qemu's user mode hands the stage its environment reversed.
  EXPECT_EQ(sorted_lines(read_file(out)), sorted_lines("ALPHA=1\nBETA=two words\n"));
}

TEST_F(RealPexTest, TimingRecordsCpuTime) {
  PexHolder p(pex_create_native(PEX_PIPED | PEX_TIMING, "pex_test", nullptr));
  add(p, 0, {"spin", "60"}); // burns at least 60 ms of its own user time
  add(p, PEX_FINAL, {"exit", "0"});
  pex_stage_times times[3];
  std::memset(times, 0x5a, sizeof times);
  ASSERT_EQ(pex_collect_times(p, 3, times), 1);
  if (child_cpu_times_reported()) {
    EXPECT_GE(times[0].user_seconds * 1000000 + times[0].user_microseconds, 60000);
  }
  EXPECT_GE(times[0].user_microseconds, 0);
  EXPECT_LT(times[0].user_microseconds, 1000000);
  EXPECT_EQ(times[2].user_seconds, 0);
  EXPECT_EQ(times[2].system_microseconds, 0);
  p.release();
}

TEST_F(RealPexTest, CollectTimesWithoutTimingFails) {
  PexHolder p(pex_create_native(PEX_PIPED, "pex_test", nullptr));
  add(p, PEX_FINAL, {"exit", "0"});
  pex_stage_times times[1];
  EXPECT_EQ(pex_collect_times(p, 1, times), 0);
  p.release();
}

TEST_F(RealPexTest, StatusesWithMoreAndFewerSlotsThanChildren) {
  PexHolder p(pex_create_native(PEX_PIPED, "pex_test", nullptr));
  add(p, 0, {"exit", "1"});
  add(p, 0, killed_by(9));
  add(p, PEX_FINAL, {"exit", "3"});
  std::vector<int> five = statuses(p, 5);
  EXPECT_EQ(five[0], exited(1));
  EXPECT_TRUE(was_killed(five[1], 9)) << five[1];
  EXPECT_EQ(five[2], exited(3));
  EXPECT_EQ(five[3], 0);
  EXPECT_EQ(five[4], 0);
  int two[3] = {-7, -7, -7};
  ASSERT_EQ(pex_get_status(p, 2, two), 1);
  EXPECT_EQ(two[0], exited(1));
  EXPECT_EQ(two[1], five[1]);
  EXPECT_EQ(two[2], -7);
  p.release();
}

TEST_F(RealPexTest, FinalSuffixWithoutTempBaseNamesNoFile) {
  PexHolder p(pex_create_native(0, "pex_test", nullptr));
  Args args = child({"exit", "0"});
  int error = -1;
  EXPECT_STREQ(pex_add_stage(p, PEX_FINAL | PEX_NAME_IS_SUFFIX, child_path(), args.get(), ".s",
                             nullptr, &error),
               "open temporary output file");
  EXPECT_EQ(error, ENOENT);
  p.release();
}

// pex_run_single, as the programs use it.
TEST_F(RealPexTest, RunSingleReturnsTheRawStatus) {
  struct {
    std::vector<std::string> modes;
    bool (*check)(int status);
  } cases[] = {
      {{"exit", "0"}, [](int s) { return s == exited(0); }},
      {{"exit", "3"}, [](int s) { return s == exited(3); }},
      {killed_by(15), [](int s) { return was_killed(s, 15); }},
  };
  for (auto &c : cases) {
    Args args = child(c.modes);
    int status = -7, error = -1;
    EXPECT_EQ(pex_run_single(PEX_FINAL, child_path(), args.get(), "pex_test", nullptr, nullptr,
                             &status, &error),
              nullptr);
    EXPECT_TRUE(c.check(status)) << c.modes[0] << " " << c.modes[1] << ": " << status;
  }
}

// A copy of the helper, named as the host names a program ("vex-stage",
// "vex-stage.exe" on Windows), is found by the bare name.
TEST_F(RealPexTest, RunSingleFindsTheProgramAlongPath) {
  std::string bin = dir / "bin";
  make_dirs(bin);
  std::filesystem::path helper = fs_path(child_path());
  std::filesystem::copy_file(helper, fs_path(bin) / ("vex-stage" + helper.extension().string()));
  ScopedEnv path("PATH", bin.c_str());
  Args args = child({"exit", "5"});
  int status = -7, error = -1;
  EXPECT_EQ(pex_run_single(PEX_FINAL | PEX_LOOKUP_PATH, "vex-stage", args.get(), "pex_test",
                           nullptr, nullptr, &status, &error),
            nullptr);
  EXPECT_EQ(status, exited(5));
}

TEST_F(RealPexTest, RunSingleWithoutFinalRemovesItsOutput) {
  std::string kept = dir / "kept";
  Args args = child({"out", "x"});
  int status = -7, error = -1;
  EXPECT_EQ(pex_run_single(0, child_path(), args.get(), "pex_test", kept.c_str(), nullptr, &status,
                           &error),
            nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(exists(kept));
  // Without a name the file in the temporary directory goes too (checked by
  // the fixture).
  EXPECT_EQ(
      pex_run_single(0, child_path(), args.get(), "pex_test", nullptr, nullptr, &status, &error),
      nullptr);
}

#if !defined(_WIN32) // an exec in the child; Windows: StartFailuresNameTheCall
// An exec failure comes back over the report pipe: the exec call's name and
// ENOENT, nothing printed, and the status not written.
struct ExecFailureCase {
  const char *name = "";
  int flags = 0;
  const char *executable = "";
  const char *message = "";
};

class ExecFailureTest : public RealPexTest,
                        public ::testing::WithParamInterface<ExecFailureCase> {};

TEST_P(ExecFailureTest, ReportsTheExecCall) {
  const ExecFailureCase &c = GetParam();
  ChildResult r = run_in_child([&] {
    char *argv[] = {const_cast<char *>("prog"), nullptr};
    int status = -7, error = -1;
    const char *message =
        pex_run_single(c.flags, c.executable, argv, "pex_test", nullptr, nullptr, &status, &error);
    std::printf("%s %d %d", message ? message : "(null)", error, status);
  });
  EXPECT_TRUE(r.exited(0));
  EXPECT_EQ(r.out, std::string(c.message) + " " + std::to_string(ENOENT) + " -7");
  EXPECT_EQ(r.err, "");
}

const ExecFailureCase exec_failure_cases[] = {
    {.name = "Path",
     .flags = PEX_FINAL,
     .executable = "/nonexistent/vex-no-such-program",
     .message = "execv"},
    {.name = "Lookup",
     .flags = PEX_FINAL | PEX_LOOKUP_PATH,
     .executable = "vex-no-such-program",
     .message = "execvp"},
};

INSTANTIATE_TEST_SUITE_P(Table, ExecFailureTest, ::testing::ValuesIn(exec_failure_cases),
                         case_name);
#endif

} // namespace
} // namespace vex_test
