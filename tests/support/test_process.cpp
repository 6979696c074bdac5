#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "common/bounded.hpp"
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

// Hung tools, and one that exits leaving a child on its output: each answers in bounded time,
// and nothing the tool started is left running.
TEST(Process, HungToolsAreEndedWithTheirChildren) {
  struct Case {
    const char* what;
    std::string script;  // writes the pids of the tool and its child to $1
    std::chrono::milliseconds limit;
    bool times_out;
  };
  const Case cases[] = {
      {"sleeps for ever", "echo $$ > \"$1\"; sleep 100000 & echo $! >> \"$1\"; wait", 2000ms, true},
      {"closes its output and sleeps", "exec >/dev/null 2>&1; echo $$ > \"$1\"; sleep 100000 & echo $! >> \"$1\"; wait",
       2000ms, true},
      {"exits, a child keeps its output", "echo out; sleep 100000 & echo $$ $! > \"$1\"", 60000ms, false},
  };
  auto pid_file = std::filesystem::temp_directory_path() / ("murrelix-process-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    auto began = std::chrono::steady_clock::now();
    auto r = murrelix::test::answer_within(c.limit + 8s, [&c, pid_file] {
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
    if (c.times_out) {
      ASSERT_FALSE(*r) << c.what;
      EXPECT_EQ(r->error().errno_value, ETIMEDOUT);
      EXPECT_EQ(r->error().message, "sh hat nicht innerhalb von 2 Sekunden geantwortet und wurde beendet");
      EXPECT_GE(took, c.limit) << c.what;
    } else {
      ASSERT_TRUE(*r) << c.what;
      EXPECT_TRUE((*r)->success());
      EXPECT_EQ((*r)->out, "out\n");
      EXPECT_LT(took, 10s) << c.what;
    }
  }
  std::filesystem::remove(pid_file);
}
