// The pipeline object: first against the recording backend (wiring, every
// failure and its clean-up, waiting and release), then against the POSIX
// backend with the helper child program as stages.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pipeline/pex.h"
#include "pipeline/pex_internal.h"
#include "tests/common/test_util.h"
#include "tests/pipeline/fake_backend.h"
#include "tests/pipeline/pex_fixture.h"

namespace vex_test {
namespace {

// ---------------------------------------------------------------------------
// Recording backend.

// Replaces "@" in `text` with `dir`; an empty text stands for a null name.
std::string at(const std::string &text, const std::string &dir) {
  std::string out;
  for (char c : text)
    out += c == '@' ? dir : std::string(1, c);
  return out;
}
const char *or_null(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

// The fake descriptors the record still holds.
std::set<int> held(const pex_pipeline *p) {
  std::set<int> fds;
  if (p->next_input_fd > 0)
    fds.insert(p->next_input_fd);
  if (p->error_pipe_fd > 0)
    fds.insert(p->error_pipe_fd);
  return fds;
}

// Members are public so that the lambdas of the tables below can use them.
class FakePexTest : public PexTest {
public:
  pex_pipeline *create(int flags, const char *temp_base = nullptr) {
    base_ = temp_base ? at(temp_base, dir.path()) : "";
    p = fake.create(flags, temp_base ? base_.c_str() : nullptr);
    return p;
  }
  // Adds a stage that must start.
  void add(int flags, const std::string &out = "", const std::string &err = "") {
    std::string o = at(out, dir.path()), e = at(err, dir.path());
    names_.push_back(o); // kept alive: the pipeline may borrow the name
    int error = -1;
    const char *message =
        pex_add_stage(p, flags, "stage", args.get(), or_null(names_.back()), or_null(e), &error);
    ASSERT_EQ(message, nullptr) << message;
  }
  // Releases the pipeline and checks that every fake descriptor is closed
  // exactly once and that finish came last.
  void release() {
    pex_release(p);
    p = nullptr;
    EXPECT_EQ(fake.problems(), "");
    EXPECT_EQ(fake.open, std::set<int>{});
    EXPECT_EQ(fake.finish_calls, 1);
    ASSERT_FALSE(fake.events.empty());
    EXPECT_EQ(fake.events.back(), "finish");
  }

  TempDir dir;
  FakeBackend fake;
  pex_pipeline *p = nullptr;
  Args args = child({"copy"});
  std::deque<std::string> names_; // a deque keeps its strings in place
  std::string base_;
};

struct FailureCase {
  const char *name;
  int pipeline_flags;
  const char *temp_base; // "@" is the test folder; null for none
  std::function<void(FakePexTest &)> before;
  int stage_flags;
  const char *output_name; // "" for none
  const char *errname;     // "" for none
  const char *message;
  int error;
  bool spawned;
  std::function<void(FakePexTest &)> after;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class StageFailureTest : public FakePexTest, public ::testing::WithParamInterface<FailureCase> {};

const FailureCase failure_cases[] = {
    {"InputStreamCloseFails", 0, nullptr,
     [](FakePexTest &t) {
       FILE *s = pex_write_input(t.p, 0, "/dev/full");
       ASSERT_NE(s, nullptr);
       std::fputs("lost", s);
     },
     PEX_FINAL, "", "", "closing pipeline input file", ENOSPC, false,
     [](FakePexTest &t) {
       EXPECT_EQ(t.p->input_stream, nullptr);
       EXPECT_TRUE(t.fake.opens.empty());
     }},
    {"EarlierWaitFails", 0, "@/job",
     [](FakePexTest &t) {
       t.add(0);
       t.fake.wait_fail_pids = {FakeBackend::first_pid};
       t.fake.wait_errno = ECHILD;
     },
     PEX_FINAL, "", "", "wait", ECHILD, false,
     [](FakePexTest &t) {
       pex_pipeline *p = t.p;
       EXPECT_EQ(p->waited_count, 1);
       EXPECT_NE(p->next_input_path, nullptr);
       EXPECT_EQ(t.fake.opens.size(), 1u); // no open_in
       // The child whose wait failed reads as neither exited nor signalled.
       int status = 0;
       ASSERT_EQ(pex_get_status(p, 1, &status), 1);
       EXPECT_FALSE(WIFEXITED(status));
       EXPECT_FALSE(WIFSIGNALED(status));
       EXPECT_EQ(t.fake.waits.size(), 1u);
     }},
    {"OpenInFails", 0, "@/job",
     [](FakePexTest &t) {
       t.add(0);
       t.fake.open_in_errno = EACCES;
     },
     PEX_FINAL, "", "", "open temporary file", EACCES, false,
     [](FakePexTest &t) {
       EXPECT_NE(t.p->next_input_path, nullptr);
       EXPECT_EQ(t.p->waited_count, 1);
     }},
    {"AlreadyComplete", PEX_PIPED, nullptr, [](FakePexTest &t) { t.add(PEX_FINAL); }, 0, "",
     "", "pipeline already complete", 0, false,
     [](FakePexTest &t) { EXPECT_TRUE(t.fake.opens.empty()); }},
    {"FinalOutputOpenFails", PEX_PIPED, nullptr,
     [](FakePexTest &t) {
       t.add(0);
       t.fake.open_out_fail_name = t.dir / "out";
       t.fake.open_out_errno = EACCES;
     },
     PEX_FINAL | PEX_OUT_APPEND, "@/out", "", "open temporary output file", EACCES, false,
     [](FakePexTest &t) {
       EXPECT_EQ(t.p->next_input_fd, -1);
       EXPECT_EQ(t.fake.opens.back().append, 1);
       int error = -1;
       EXPECT_STREQ(pex_add_stage(t.p, PEX_FINAL, "x", nullptr, nullptr, nullptr, &error),
                    "pipeline already complete");
     }},
    {"FinalSuffixWithoutTempBase", 0, nullptr,
     [](FakePexTest &t) {
       t.fake.open_out_fail_name = "";
       t.fake.open_out_errno = ENOENT;
     },
     PEX_FINAL | PEX_NAME_IS_SUFFIX, ".s", "", "open temporary output file", ENOENT, false,
     [](FakePexTest &t) { EXPECT_EQ(t.fake.opens.back().name, ""); }},
    {"OutputPipeFails", PEX_PIPED, nullptr,
     [](FakePexTest &t) {
       t.add(0);
       t.fake.make_pipe_fail_nth = 2;
       t.fake.make_pipe_errno = EMFILE;
     },
     0, "", "", "pipe", EMFILE, false,
     [](FakePexTest &t) {
       // The read end of the first pipe was closed by the clean-up; the
       // pipeline lets go of it and counts as complete.
       EXPECT_EQ(t.p->next_input_fd, -1);
       int error = -1;
       EXPECT_STREQ(pex_add_stage(t.p, PEX_FINAL, "x", nullptr, nullptr, nullptr, &error),
                    "pipeline already complete");
     }},
    {"NoIntermediateName", 0, "@/missing/job", [](FakePexTest &t) { t.add(0, "@/first"); },
     0, "", "", "could not create temporary file", 0, false,
     [](FakePexTest &t) {
       EXPECT_EQ(t.p->next_input_path, nullptr);
       EXPECT_EQ(t.fake.opens.size(), 2u); // first's output, then its input
     }},
    {"IntermediateOpenFails", 0, "@/job",
     [](FakePexTest &t) {
       t.fake.open_out_fail_name = t.dir / "mid";
       t.fake.open_out_errno = EACCES;
     },
     0, "@/mid", "", "open temporary output file", EACCES, false,
     [](FakePexTest &t) {
       pex_pipeline *p = t.p;
       EXPECT_EQ(p->next_input_path, t.dir / "mid");
       ASSERT_EQ(p->temp_file_count, 1);
       EXPECT_EQ(std::string(p->temp_files[0]), t.dir / "mid");
     }},
    {"ErrnameWithPipe", PEX_PIPED, nullptr, nullptr, PEX_STDERR_TO_PIPE, "", "@/err",
     "both ERRNAME and PEX_STDERR_TO_PIPE specified.", 0, false,
     [](FakePexTest &t) {
       EXPECT_TRUE(t.fake.opens.empty());
       EXPECT_EQ(t.p->error_pipe_fd, -1);
       EXPECT_GT(t.p->next_input_fd, 0); // the output set-up stays
     }},
    {"PendingErrorPipe", PEX_PIPED, nullptr, [](FakePexTest &t) { t.add(PEX_STDERR_TO_PIPE); },
     PEX_FINAL, "", "", "PEX_STDERR_TO_PIPE used in the middle of pipeline", 0, false,
     [](FakePexTest &t) { EXPECT_GT(t.p->error_pipe_fd, 0); }},
    {"PendingErrorPipeWithFlag", PEX_PIPED, nullptr,
     [](FakePexTest &t) { t.add(PEX_STDERR_TO_PIPE); }, PEX_STDERR_TO_PIPE, "", "",
     "PEX_STDERR_TO_PIPE used in the middle of pipeline", 0, false, nullptr},
    {"ErrorFileOpenFails", PEX_PIPED, nullptr,
     [](FakePexTest &t) {
       t.fake.open_out_fail_name = t.dir / "err";
       t.fake.open_out_errno = EROFS;
     },
     PEX_ERR_APPEND | PEX_ERR_BINARY, "", "@/err", "open error file", EROFS, false,
     [](FakePexTest &t) {
       EXPECT_EQ(t.fake.opens.back().binary, 1);
       EXPECT_EQ(t.fake.opens.back().append, 1);
     }},
    {"ErrorPipeFails", PEX_PIPED, nullptr,
     [](FakePexTest &t) {
       t.fake.make_pipe_fail_nth = 2;
       t.fake.make_pipe_errno = ENFILE;
     },
     PEX_STDERR_TO_PIPE, "", "", "pipe", ENFILE, false,
     [](FakePexTest &t) {
       EXPECT_EQ(t.p->error_pipe_fd, -1);
       EXPECT_GT(t.p->next_input_fd, 0);
     }},
    {"SpawnFails", PEX_PIPED, nullptr,
     [](FakePexTest &t) {
       t.add(0);
       t.fake.spawn_fail_call = "execv";
       t.fake.spawn_errno = ENOENT;
     },
     PEX_STDERR_TO_PIPE, "", "", "execv", ENOENT, true,
     [](FakePexTest &t) {
       EXPECT_GT(t.p->error_pipe_fd, 0); // pending: the caller may still take it
       EXPECT_EQ(t.p->child_count, 1);
     }},
    {"SpawnFailsInTempFilePipeline", 0, "@/job",
     [](FakePexTest &t) {
       t.add(0);
       t.fake.spawn_fail_call = "vfork";
       t.fake.spawn_errno = EAGAIN;
     },
     PEX_FINAL, "@/out", "@/err", "vfork", EAGAIN, true, nullptr},
    {"SpawnCloseFails", PEX_PIPED, nullptr,
     [](FakePexTest &t) {
       t.add(0);
       // The backend closes the parent's copy of the input, then fails on the
       // error file.
       t.fake.spawn_fail_call = "close";
       t.fake.spawn_errno = EIO;
       t.fake.spawn_closes_before_fail = 2;
     },
     PEX_FINAL, "", "@/err", "close", EIO, true, nullptr},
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
  EXPECT_EQ(fake.open, held(p));
  release();
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, StageFailureTest, ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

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
  EXPECT_EQ(fake.open, std::set<int>{});
  release();
  // Release terminates and waits in order of starting, without times.
  ASSERT_EQ(fake.waits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fake.waits[i].pid, FakeBackend::first_pid + i);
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
  EXPECT_EQ(fake.events,
            (std::vector<std::string>{"open 100", "spawn 5000", "wait 5000", "open 101",
                                      "open 102", "spawn 5001", "wait 5001", "open 103",
                                      "open 104", "spawn 5002"}));
  ASSERT_EQ(fake.opens.size(), 5u);
  EXPECT_EQ(fake.opens[0].name, first);
  EXPECT_EQ(fake.opens[0].append, 1);
  EXPECT_EQ(fake.opens[1].name, first); // open_in
  EXPECT_EQ(fake.opens[1].binary, 1);
  EXPECT_EQ(fake.opens[2].name, dir / "second");
  EXPECT_EQ(fake.opens[4].name, dir / "result");
  EXPECT_EQ(fake.opens[4].binary, 1);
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
  fake.child_status = {1 << 8, 2 << 8, 3 << 8};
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
  fake.wait_fail_pids = {FakeBackend::first_pid + 1};
  fake.wait_errno = EINTR;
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
                                      "close " + std::to_string(err_end), "wait 5000",
                                      "finish"}));
}

TEST_F(FakePexTest, EnvironmentReachesTheBackend) {
  create(PEX_PIPED);
  Args env({"A=1"});
  int error = -1;
  ASSERT_EQ(pex_add_stage_env(p, PEX_FINAL, "stage", args.get(), env.get(), nullptr, nullptr,
                              &error),
            nullptr);
  EXPECT_EQ(fake.spawns[0].env, env.get());
  release();
}

// pex_temp_name: which file a stage writes.
struct TempNameCase {
  const char *name;
  const char *temp_base; // "@" is the test folder
  int flags;
  const char *input; // null for none
  const char *prefix; // "@" the test folder, "%" the temporary directory
  bool random;        // six characters chosen by mkstemps follow the prefix
  const char *suffix;
  bool same_pointer; // the input name itself comes back
  bool file_made;
};

void PrintTo(const TempNameCase &c, std::ostream *os) { *os << c.name; }

class TempNameTest : public FakePexTest, public ::testing::WithParamInterface<TempNameCase> {};

const TempNameCase temp_name_cases[] = {
    {"PlainName", "@/job", 0, "@/given.o", "@/given.o", false, "", true, false},
    {"SuffixJoinedToBase", "@/job", PEX_NAME_IS_SUFFIX, ".s", "@/job.s", false, "", false, false},
    {"SuffixWithoutBase", nullptr, PEX_NAME_IS_SUFFIX, ".s", "%cc", true, ".s", false, true},
    {"NoNameBase", "@/job", 0, nullptr, "@/job", true, "", false, true},
    {"NoNameBaseEndingInX", "@/jobXXXXXX", 0, nullptr, "@/job", true, "", false, true},
    {"NoNameNoBase", nullptr, 0, nullptr, "%cc", true, "", false, true},
};

TEST_P(TempNameTest, NamesTheFile) {
  const TempNameCase &c = GetParam();
  create(0, c.temp_base);
  std::string input = c.input ? at(c.input, dir.path()) : "";
  const char *given = c.input ? input.c_str() : nullptr;
  const char *path = pex_temp_name(p, c.flags, given);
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

INSTANTIATE_TEST_SUITE_P(Table, TempNameTest, ::testing::ValuesIn(temp_name_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FakePexTest, ShortTempBaseGetsSixXAppended) {
  // "XXXXX" has only five X characters: six more are appended, and the file
  // is made relative to the working directory.
  std::string old_cwd(4096, '\0');
  ASSERT_NE(getcwd(old_cwd.data(), old_cwd.size()), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  create(0, "XXXXX");
  const char *path = pex_temp_name(p, 0, nullptr);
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
  errno = 0;
  EXPECT_EQ(pex_temp_name(p, 0, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  release();
}

} // namespace
} // namespace vex_test
