// SPDX-License-Identifier: MIT
// The pipeline on the real backend under faults that come from outside:
// memory that runs out at any allocation, and a process out of descriptors.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <string>

#include "pipeline/pex.h"
#include "tests/common/alloc_seam.h"
#include "tests/pipeline/pex_fixture.h"

using namespace vex_test;

namespace {

class PipelineFaultTest : public PexTest {};

// A two-stage temp-file pipeline and a two-stage piped one, released after
// their statuses were taken: together they reach every allocation site of
// the pipeline object (arrays, names, the removal list, the record).
void run_pipelines() {
  int err = 0, statuses[2];
  for (int flags : {0, PEX_PIPED}) {
    pex_pipeline *p = pex_create_posix(flags | PEX_TIMING, "fault", nullptr);
    Args first = child({"out", "x"});
    Args second = child({"copy"});
    if (pex_add_stage(p, 0, child_path(), first.get(), nullptr, nullptr, &err) != nullptr ||
        pex_add_stage(p, PEX_FINAL, child_path(), second.get(), nullptr, nullptr, &err) !=
            nullptr ||
        pex_get_status(p, 2, statuses) != 1)
      _exit(3);
    pex_release(p);
  }
}

// Failing each allocation in turn ends the process with the out-of-memory
// line and status 1, until no failure falls inside the run, which then
// succeeds. No case ends any other way. A process that ends mid-way leaves
// its intermediate file behind (nothing is released on that road); the run
// that succeeds leaves none.
TEST_F(PipelineFaultTest, EveryAllocationFailureEndsInTheOutOfMemoryLine) {
  ChildResult counted = run_in_child([] {
    alloc_seam::start_counting();
    run_pipelines();
    alloc_seam::stop_counting();
    std::fprintf(stderr, "%ld", alloc_seam::allocations());
  });
  ASSERT_TRUE(counted.exited(0)) << counted.err;
  const long total = std::stol(counted.err);
  ASSERT_GT(total, 5);
  RecordProperty("allocations", static_cast<int>(total));
  for (long k = 0; k <= total; ++k) {
    ChildResult r = run_in_child([k] {
      alloc_seam::fail_after(k);
      run_pipelines();
    });
    if (k < total) {
      EXPECT_TRUE(r.exited(1)) << "allocation " << k << ": status " << r.status;
      EXPECT_NE(r.err.find("\nout of memory allocating "), std::string::npos)
          << "allocation " << k << ": " << r.err;
      for (const std::string &name : list_dir(process_temp_dir()))
        unlink((process_temp_dir() + name).c_str());
    } else {
      EXPECT_TRUE(r.exited(0)) << r.status << " " << r.err;
      EXPECT_EQ(r.out, "xx");
    }
  }
}

// With no descriptor to spare, the pipe between two stages cannot be made:
// the add-stage call says so with the system's error, and a single run still
// reports an exec failure: as a result where vfork shares memory, and
// otherwise, without its report pipe, through the child's own message and
// exit code.
TEST_F(PipelineFaultTest, OutOfDescriptors) {
  ChildResult r = run_in_child([] {
    // Room for what is open now, the gaps below filled, and nothing more.
    int highest = *open_fds().rbegin();
    rlimit lim{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      _exit(10);
    while (dup(0) >= 0) {
    }

    int err = 0;
    pex_pipeline *p = pex_create_posix(PEX_PIPED, "fault", nullptr);
    Args stage = child({"out", "x"});
    const char *msg = pex_add_stage(p, 0, child_path(), stage.get(), nullptr, nullptr, &err);
    std::printf("%s %d;", msg ? msg : "null", err == EMFILE);
    pex_release(p);

    int status = -1;
    Args missing({"/nonexistent/tool"});
    msg = pex_run_single(PEX_FINAL, "/nonexistent/tool", missing.get(), "fault", nullptr, nullptr,
                         &status, &err);
    std::printf("%s %d", msg ? msg : "null", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  });
  EXPECT_TRUE(r.exited(0)) << r.status << r.err;
  if (VEX_VFORK_SHARES_MEMORY) {
    EXPECT_EQ(r.out, "pipe 1;execv -1");
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.out, "pipe 1;null 255");
    EXPECT_EQ(r.err, "fault: error trying to exec '/nonexistent/tool': execv: "
                     "No such file or directory\n");
  }
}

} // namespace
