// SPDX-License-Identifier: MIT
// The four stream operations: feeding the first stage from a stream, reading
// the last stage's output and a stage's errors, and their misuse.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pex.h"
#include "tests/common/test_util.h"
#include "tests/pipeline/pex_fixture.h"

namespace vex_test {
namespace {

using vex_test::PrintTo;

class StreamTest : public PexTest {
protected:
  void add(pex_pipeline *p, int flags, std::vector<std::string> modes, const char *out = nullptr) {
    Args args = child(std::move(modes));
    int error = -1;
    const char *message = pex_add_stage(p, flags, child_path(), args.get(), out, nullptr, &error);
    ASSERT_EQ(message, nullptr) << message << ": " << std::strerror(error);
  }

  TempDir dir;
};

TEST_F(StreamTest, WriteInputFeedsTheFirstStageThroughAFile) {
  std::string in = dir / "in", out = dir / "out";
  PexHolder p(pex_create_native(0, "streams_test", nullptr));
  FILE *input = pex_write_input(p, PEX_OUT_BINARY, in.c_str()); // Windows' text mode adds "\r"
  ASSERT_NE(input, nullptr);
  std::fputs("written before the stage\n", input); // still buffered
  add(p, PEX_FINAL, {"copy"}, out.c_str());        // closes the stream first
  EXPECT_EQ(p->input_stream, nullptr);
  int status = -1;
  EXPECT_EQ(pex_get_status(p, 1, &status), 1);
  p.release();
  EXPECT_EQ(read_file(out), "written before the stage\n");
  EXPECT_TRUE(exists(in)); // never removed by the pipeline
}

// A file with a unique name that the pipeline made for the input is known
// only to the pipeline, so release removes it, with a stage or without one.
// Without a stage the stream stays open and is the caller's to close, also
// after release.
class MadeInputTest : public StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MadeInputTest, ReleaseRemovesTheFile) {
  const bool with_stage = GetParam();
  PexHolder p(pex_create_native(PEX_PIPED, "streams_test", nullptr));
  FILE *input = pex_write_input(p, PEX_OUT_BINARY | PEX_NAME_IS_SUFFIX, ".in");
  ASSERT_NE(input, nullptr);
  std::fputs("abc", input);
  std::string made = p->next_input_path;
  EXPECT_EQ(made.substr(0, process_temp_dir().size() + 2), process_temp_dir() + "cc");
  EXPECT_EQ(made.substr(made.size() - 3), ".in");
  if (with_stage) {
    add(p, 0, {"copy"});
    FILE *output = pex_stream_output(p, 0);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(read_stream(output), "abc");
  }
  p.release();
  // The stream is closed before the file is looked for: on Windows a removed
  // file keeps its name until its last handle is closed.
  if (!with_stage) {
    EXPECT_EQ(std::fclose(input), 0);
  }
  EXPECT_FALSE(exists(made));
  EXPECT_EQ(list_dir(process_temp_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stage, MadeInputTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Taken" : "NotTaken"; });

#if !defined(_WIN32) // a symbolic link; Windows: WindowsPexTest.WriteInputRefusesAPlantedLink
// A name joined to the temp base is as predictable as an intermediate file's:
// a symbolic link planted there is refused, and its target left alone.
TEST_F(StreamTest, WriteInputRefusesAPlantedLink) {
  std::string base = dir / "job";
  write_file(dir / "victim", "precious");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (base + ".in").c_str()), 0);
  PexHolder p(pex_create_native(0, "streams_test", base.c_str()));
  errno = 0;
  EXPECT_EQ(pex_write_input(p, PEX_NAME_IS_SUFFIX, ".in"), nullptr);
  EXPECT_EQ(errno, ELOOP);
  p.release();
  EXPECT_EQ(read_file(dir / "victim"), "precious");
}
#endif

TEST_F(StreamTest, ReleaseLeavesTheWriteInputStreamOpen) {
  std::string in = dir / "in";
  PexHolder p(pex_create_native(0, "streams_test", nullptr));
  FILE *input = pex_write_input(p, 0, in.c_str());
  ASSERT_NE(input, nullptr);
  p.release();
  EXPECT_GE(std::fputs("after release", input), 0);
  EXPECT_EQ(std::fclose(input), 0);
  EXPECT_EQ(read_file(in), "after release");
}

TEST_F(StreamTest, WriteInputPipeFeedsARunningStage) {
  std::string fds;
  for (int fd : inheritable_fds())
    if (fd > 2)
      fds += std::to_string(fd) + "\n";
  PexHolder p(pex_create_native(PEX_PIPED, "streams_test", nullptr));
  FILE *input = pex_write_input_pipe(p, 1);
  ASSERT_NE(input, nullptr);
  add(p, 0, {"copy"});
  add(p, 0, {"copy", "--", "fds"});
  FILE *output = pex_stream_output(p, 0);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(p->next_input_fd, -1);
  std::fputs("through a pipe\n", input);
  // The stages see the end of their input only when the caller closes the
  // stream: none of them holds its write end.
  ASSERT_EQ(std::fclose(input), 0);
  std::string text = read_stream(output);
  ASSERT_EQ(text.substr(0, 15), "through a pipe\n");
  EXPECT_EQ(text.substr(15), "0\n1\n2\n" + fds);
  int statuses[2] = {-1, -1};
  EXPECT_EQ(pex_get_status(p, 2, statuses), 1);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  p.release();
}

TEST_F(StreamTest, StreamOutputOfAFileWaitsForTheStages) {
  PexHolder p(pex_create_native(0, "streams_test", nullptr));
  add(p, 0, {"out", "from a file"});
  FILE *output = pex_stream_output(p, 1);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(p->waited_count, 1);
  EXPECT_EQ(p->next_input_path, nullptr);
  EXPECT_EQ(p->next_input_fd, 0);
  EXPECT_EQ(read_stream(output), "from a file");
  p.release(); // closes the stream and removes the file
}

TEST_F(StreamTest, StreamErrorsLetsFurtherStagesBeAdded) {
  PexHolder p(pex_create_native(PEX_PIPED, "streams_test", nullptr));
  add(p, PEX_STDERR_TO_PIPE, {"err", "first"});
  FILE *errors = pex_stream_errors(p, 0);
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(p->error_pipe_fd, -1);
  add(p, PEX_FINAL | PEX_STDERR_TO_PIPE, {"copy"});
  EXPECT_EQ(read_stream(errors), "first");
  int statuses[2];
  EXPECT_EQ(pex_get_status(p, 2, statuses), 1);
  p.release(); // also closes the second, untaken error pipe
}

// The pipeline holds one error stream: taking a second closes the first
// (read here before), so neither stream nor descriptor is lost; the fixture
// finds any descriptor left open.
TEST_F(StreamTest, SecondErrorStreamClosesTheFirst) {
  PexHolder p(pex_create_native(PEX_PIPED, "streams_test", nullptr));
  add(p, PEX_STDERR_TO_PIPE, {"err", "first"});
  FILE *first = pex_stream_errors(p, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(read_stream(first), "first");
  add(p, PEX_FINAL | PEX_STDERR_TO_PIPE, {"copy", "--", "err", "second"});
  FILE *second = pex_stream_errors(p, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(p->error_stream, second);
  EXPECT_EQ(read_stream(second), "second");
  int statuses[2];
  EXPECT_EQ(pex_get_status(p, 2, statuses), 1);
  p.release();
}

// A stage may follow pex_stream_output on a file (it reads the standard
// input), and its output be streamed too: the first output stream is closed
// then, not lost (the fixture finds any descriptor left open).
TEST_F(StreamTest, SecondOutputStreamClosesTheFirst) {
  PexHolder p(pex_create_native(0, "streams_test", nullptr));
  add(p, 0, {"out", "first"});
  FILE *first = pex_stream_output(p, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(read_stream(first), "first");
  add(p, 0, {"out", "second"});
  FILE *second = pex_stream_output(p, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(p->output_stream, second);
  EXPECT_EQ(read_stream(second), "second");
  p.release();
}

TEST_F(StreamTest, NothingToStream) {
  PexHolder p(pex_create_native(PEX_PIPED, "streams_test", nullptr));
  add(p, PEX_FINAL, {"exit", "0"});
  errno = 1234;
  EXPECT_EQ(pex_stream_output(p, 0), nullptr);
  EXPECT_EQ(pex_stream_errors(p, 0), nullptr);
  EXPECT_EQ(errno, 1234);
  p.release();
}

// Misuse: the input streams only before the first stage, the pipe only in a
// piped pipeline, and only one input.
struct MisuseCase {
  const char *name = "";
  int pipeline_flags = 0;
  void (*before)(pex_pipeline *p, const std::string &dir) = nullptr;
  bool pipe = false; // pex_write_input_pipe, else pex_write_input
};

class StreamMisuseTest : public StreamTest, public ::testing::WithParamInterface<MisuseCase> {};

void add_exit_stage(pex_pipeline *p, const std::string &) {
  Args args = child({"exit", "0"});
  int error;
  ASSERT_EQ(pex_add_stage(p, 0, child_path(), args.get(), nullptr, nullptr, &error), nullptr);
}
void open_input_file(pex_pipeline *p, const std::string &dir) {
  static std::string name;
  name = dir + "/in";
  ASSERT_NE(pex_write_input(p, 0, name.c_str()), nullptr);
}
void open_input_pipe(pex_pipeline *p, const std::string &) {
  FILE *stream = pex_write_input_pipe(p, 0);
  ASSERT_NE(stream, nullptr);
  std::fclose(stream); // the caller's; the read end stays in the pipeline
}

// The input chosen, then streamed back out by pex_stream_output (which
// takes the file or the pipe's read end for itself): still not new.
void stream_input_file_out(pex_pipeline *p, const std::string &dir) {
  open_input_file(p, dir);
  ASSERT_NE(pex_stream_output(p, 0), nullptr);
}
void stream_input_pipe_out(pex_pipeline *p, const std::string &dir) {
  open_input_pipe(p, dir);
  ASSERT_NE(pex_stream_output(p, 0), nullptr);
}

const MisuseCase misuse_cases[] = {
    {.name = "FileAfterAStage", .before = add_exit_stage},
    {.name = "FileAfterAFile", .before = open_input_file},
    {.name = "FileAfterAPipe", .pipeline_flags = PEX_PIPED, .before = open_input_pipe},
    {.name = "PipeInATempFilePipeline", .pipe = true},
    {.name = "PipeAfterAStage",
     .pipeline_flags = PEX_PIPED,
     .before = add_exit_stage,
     .pipe = true},
    {.name = "PipeAfterAPipe",
     .pipeline_flags = PEX_PIPED,
     .before = open_input_pipe,
     .pipe = true},
    {.name = "PipeAfterAFile",
     .pipeline_flags = PEX_PIPED,
     .before = open_input_file,
     .pipe = true},
    {.name = "FileAfterAStreamedFile", .before = stream_input_file_out},
    {.name = "PipeAfterAStreamedFile",
     .pipeline_flags = PEX_PIPED,
     .before = stream_input_file_out,
     .pipe = true},
    {.name = "PipeAfterAStreamedPipe",
     .pipeline_flags = PEX_PIPED,
     .before = stream_input_pipe_out,
     .pipe = true},
};

// Field by field: the record's padding holds nothing defined.
bool same_fields(const pex_pipeline &a, const pex_pipeline &b) {
  return a.pipeline_flags == b.pipeline_flags && a.program_name == b.program_name &&
         a.temp_base == b.temp_base && a.next_input_fd == b.next_input_fd &&
         a.next_input_path == b.next_input_path &&
         a.next_input_path_owned == b.next_input_path_owned && a.error_pipe_fd == b.error_pipe_fd &&
         a.child_count == b.child_count && a.child_pids == b.child_pids &&
         a.child_statuses == b.child_statuses && a.child_times == b.child_times &&
         a.waited_count == b.waited_count && a.input_stream == b.input_stream &&
         a.output_stream == b.output_stream && a.error_stream == b.error_stream &&
         a.temp_file_count == b.temp_file_count && a.temp_files == b.temp_files &&
         a.backend == b.backend && a.backend_data == b.backend_data;
}

TEST_P(StreamMisuseTest, FailsWithEinvalAndChangesNothing) {
  const MisuseCase &c = GetParam();
  PexHolder p(pex_create_native(c.pipeline_flags, "streams_test", nullptr));
  if (c.before)
    c.before(p, dir.path());
  const pex_pipeline before = *p;
  std::set<int> fds = open_fds();
  errno = 0;
  std::string unused = dir / "unused";
  FILE *stream = c.pipe ? pex_write_input_pipe(p, 0) : pex_write_input(p, 0, unused.c_str());
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(same_fields(before, *p));
  EXPECT_EQ(open_fds(), fds);
  EXPECT_FALSE(exists(unused));
  FILE *input = p->input_stream;
  p.release();
  if (input != nullptr)
    std::fclose(input); // release leaves it to the caller
}

INSTANTIATE_TEST_SUITE_P(Table, StreamMisuseTest, ::testing::ValuesIn(misuse_cases), case_name);

// Failures of the stream operations, on the recording backend.

TEST_F(FakePexTest, WriteInputPipeClosesBothEndsWhenNoStreamCanBeMade) {
  create(PEX_PIPED);
  fake.fail(slot::stream_to_fd, {.error = EBADF});
  errno = 0;
  EXPECT_EQ(pex_write_input_pipe(p, 7), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fake.pipe_binary, std::vector<int>{1});
  EXPECT_EQ(fake.closed, (std::vector<int>{100, 101}));
  EXPECT_EQ(p->next_input_fd, 0);
  release();
}

TEST_F(FakePexTest, WriteInputPipeReportsAFailedPipe) {
  create(PEX_PIPED);
  fake.fail(slot::make_pipe, {.error = EMFILE, .nth = 1});
  errno = 0;
  EXPECT_EQ(pex_write_input_pipe(p, 0), nullptr);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(p->next_input_fd, 0);
  release();
}

TEST_F(FakePexTest, WriteInputPipeHandsTheReadEndToTheFirstStage) {
  create(PEX_PIPED);
  FILE *input = pex_write_input_pipe(p, 0);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(p->next_input_fd, 100);
  add(PEX_FINAL);
  EXPECT_EQ(fake.spawns[0].in_fd, 100);
  release(/*caller_streams=*/1);
  std::fclose(input);
}

TEST_F(FakePexTest, WriteInputReportsItsFailures) {
  create(0, "@/missing/job");
  errno = 0;
  EXPECT_EQ(pex_write_input(p, 0, nullptr), nullptr); // mkstemps on the temp base
  EXPECT_EQ(errno, ENOENT);
  std::string name = dir / "missing/in";
  errno = 0;
  EXPECT_EQ(pex_write_input(p, 0, name.c_str()), nullptr); // fopen
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(p->next_input_path, nullptr);
  EXPECT_EQ(p->input_stream, nullptr);
  release();
}

// When no read stream can be made the descriptor stays with the pipeline,
// which closes it at release.
TEST_F(FakePexTest, StreamOutputKeepsThePipeWhenNoStreamCanBeMade) {
  create(PEX_PIPED);
  add(0);
  int read_end = p->next_input_fd;
  fake.fail(slot::stream_from_fd, {.error = EMFILE});
  EXPECT_EQ(pex_stream_output(p, 0), nullptr);
  EXPECT_EQ(p->next_input_fd, read_end);
  EXPECT_EQ(p->output_stream, nullptr);
  release();
  EXPECT_EQ(fake.closed, std::vector<int>{read_end});
}

TEST_F(FakePexTest, StreamErrorsKeepsThePipeWhenNoStreamCanBeMade) {
  create(PEX_PIPED);
  add(PEX_FINAL | PEX_STDERR_TO_PIPE);
  int read_end = p->error_pipe_fd;
  fake.fail(slot::stream_from_fd, {.error = EMFILE, .nth = 1});
  EXPECT_EQ(pex_stream_errors(p, 0), nullptr);
  EXPECT_EQ(p->error_pipe_fd, read_end);
  FILE *errors = pex_stream_errors(p, 1);
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(p->error_stream, errors);
  EXPECT_EQ(p->error_pipe_fd, -1);
  release();
  EXPECT_EQ(fake.closed, std::vector<int>{});
}

TEST_F(FakePexTest, StreamOutputOfAFileReportsAFailedWait) {
  create(0, "@/job");
  add(0);
  const char *path = p->next_input_path;
  fake.fail(slot::wait_child, {.error = EINTR, .call = "wait", .pid = RecordingBackend::first_pid});
  errno = 0;
  EXPECT_EQ(pex_stream_output(p, 0), nullptr);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(p->next_input_path, path);
  release();
}

} // namespace
} // namespace vex_test
