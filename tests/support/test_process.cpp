#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/bounded.hpp"
#include "common/peak_memory.hpp"
#include "common/short_tool_limit.hpp"
#include "support/process.hpp"

using namespace murrelix::support;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndStatusWithEmptyStdin) {
  auto r = run_process({"sh", "-c", "cat; echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_TRUE(r->exited_normally);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(Process, NoShellInterpretation) {
  auto r = run_process({"echo", "$HOME; ls"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$HOME; ls\n");
}

TEST(Process, MissingProgram) {
  auto r = run_process({"murrelix-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errno_value, ENOENT);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// Hung tools, runaway ones, and one that exits leaving a child on its output: each answers in
// bounded time, holds no more than the output limit, and nothing the tool started is left
// running.
TEST(Process, HungAndRunawayToolsAreEndedWithTheirChildren) {
  struct Case {
    const char* what;
    std::string script;  // writes the pids of the tool and its child to $1
    std::chrono::milliseconds limit;
    int error;  // 0: the run succeeds
    const char* message;
  };
  const char* late = "sh hat nicht innerhalb von 2 Sekunden geantwortet und wurde beendet";
  const char* much = "sh hat mehr als 1 MiB ausgegeben und wurde beendet";
  const Case cases[] = {
      {"sleeps for ever", "echo $$ > \"$1\"; sleep 100000 & echo $! >> \"$1\"; wait", 2000ms, ETIMEDOUT, late},
      {"closes its output and sleeps", "exec >/dev/null 2>&1; echo $$ > \"$1\"; sleep 100000 & echo $! >> \"$1\"; wait",
       2000ms, ETIMEDOUT, late},
      {"exits, a child keeps its output", "echo out; sleep 100000 & echo $$ $! > \"$1\"", 60000ms, 0, nullptr},
      // The time limit is far off: the output alone ends these.
      {"prints without end", "echo $$ > \"$1\"; yes & echo $! >> \"$1\"; wait", 60000ms, EFBIG, much},
      {"prints without end on stderr", "echo $$ > \"$1\"; yes >&2 & echo $! >> \"$1\"; wait", 60000ms, EFBIG, much},
      {"prints 4 MiB, then sleeps",
       "echo $$ > \"$1\"; sleep 100000 & echo $! >> \"$1\"; head -c 4194304 /dev/zero; wait", 60000ms, EFBIG, much},
  };
  auto pid_file = std::filesystem::temp_directory_path() / ("murrelix-process-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    murrelix::test::PeakMemory memory;
    auto began = std::chrono::steady_clock::now();
    auto r = murrelix::test::answer_within(std::min<std::chrono::milliseconds>(c.limit + 8s, 30s), [&c, pid_file] {
      return run_process({"sh", "-c", c.script, "sh", pid_file.string()}, c.limit);
    });
    auto took = std::chrono::steady_clock::now() - began;
    std::vector<long> pids;
    {
      std::ifstream in(pid_file);
      for (long pid; in >> pid;) pids.push_back(pid);
    }
    ASSERT_EQ(pids.size(), 2u) << c.what;
    for (long pid : pids) {
      EXPECT_TRUE(murrelix::test::process_ends_within(pid, 5s)) << c.what << ": " << pid << " still runs";
      if (murrelix::test::process_runs(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ASSERT_TRUE(r) << c.what << ": no answer";
    EXPECT_LT(memory.rise(), 32 * murrelix::test::kMiB) << c.what;
    if (c.error != 0) {
      ASSERT_FALSE(*r) << c.what;
      EXPECT_EQ(r->error().errno_value, c.error) << c.what;
      EXPECT_EQ(r->error().message, c.message) << c.what;
      if (c.error == ETIMEDOUT) {
        EXPECT_GE(took, c.limit) << c.what;
      }
    } else {
      ASSERT_TRUE(*r) << c.what;
      EXPECT_TRUE((*r)->success());
      EXPECT_EQ((*r)->out, "out\n");
      EXPECT_LT(took, 10s) << c.what;
    }
  }
  std::filesystem::remove(pid_file);
}

// Output up to the limit is a tool's answer, stdout and stderr counted together; a byte more ends
// the run.
TEST(Process, OutputLimitCountsBothStreams) {
  const struct {
    std::string script;
    bool fits;
  } cases[] = {
      {"head -c 1048576 /dev/zero", true},
      {"head -c 524288 /dev/zero; head -c 524288 /dev/zero >&2", true},
      {"head -c 1048577 /dev/zero", false},
      {"head -c 524288 /dev/zero; head -c 524289 /dev/zero >&2", false},
  };
  for (const auto& c : cases) {
    auto r = run_process({"sh", "-c", c.script});
    ASSERT_EQ(r.has_value(), c.fits) << c.script;
    if (c.fits) {
      EXPECT_EQ(r->out.size() + r->err.size(), kProcessOutputLimit) << c.script;
    } else {
      EXPECT_EQ(r.error().errno_value, EFBIG) << c.script;
    }
  }
}

// Runs that name no limit take the one a test may set; one that names its own keeps it.
TEST(Process, TheDefaultTimeLimitCanBeShortenedByATest) {
  EXPECT_EQ(process_time_limit(), kProcessTimeLimit);
  {
    murrelix::test::ShortToolLimit short_limit(300ms);
    auto r = murrelix::test::answer_within(20s, [] { return run_process({"sleep", "100000"}); });
    ASSERT_TRUE(r) << "no answer";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, "sleep hat nicht innerhalb von 300 Millisekunden geantwortet und wurde beendet");
    auto own = run_process({"sh", "-c", "sleep 0.6; echo spät"}, 20s);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->out, "spät\n");
  }
  EXPECT_EQ(process_time_limit(), kProcessTimeLimit);
}
