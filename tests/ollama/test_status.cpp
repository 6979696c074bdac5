/*
 * Checks how the Ollama status check reports installed, running and the model list, using an HTTP
 * stub, a dead address and fake `which` scripts on PATH. The server is probed with GET / first,
 * and GET /api/tags is read only after a probe that passes. A list that cannot be read whole gives
 * no models rather than an error. Without a server, `which` decides installed within a time limit,
 * and the last test feeds the tags reader directly.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <vector>

#include "common/bounded.hpp"
#include "common/short_tool_limit.hpp"
#include "common/json_corpus.hpp"
#include "helpers.hpp"
#include "ollama/ollama.hpp"
#include "support/process.hpp"

using murrelix::ollama::check_ollama_status;
using murrelix::ollama::check_status;
using murrelix::ollama::ModelTag;
using murrelix::ollama::to_ollama_model_info;
using murrelix::support::to_compact;
using murrelix::test::HttpRequest;
using murrelix::test::HttpResponse;
using murrelix::test::HttpStub;

TEST(OllamaModelInfo, SizeRoundingAndDatePart) {
  struct Case {
    std::optional<std::uint64_t> size;
    std::optional<std::string> modified_at;
    double size_gb;
    std::string date;
  };
  // size_gb is the size divided by 2^30 and rounded to one decimal. 4,920,753,328 is about 4.58
  // and gives 4.6; 805,306,368 is exactly 0.75; 53,687,091 is just under 0.05 and gives 0.0. The
  // date is the text before the T, the whole text when there is none, and empty for "T".
  const Case cases[] = {
      {4'920'753'328, "2024-05-01T10:22:31.5+02:00", 4.6, "2024-05-01"},
      {805'306'368, "2024-06-02", 0.8, "2024-06-02"},  // exactly 7.5 tenths rounds up
      {53'687'091, "T", 0.0, ""},
      {std::nullopt, std::nullopt, 0.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.value_or(0));
    auto info = to_ollama_model_info(ModelTag{"m", c.size, c.modified_at});
    EXPECT_EQ(info.name, "m");
    EXPECT_EQ(info.size_gb, c.size_gb);
    EXPECT_EQ(info.modified_at, c.date);
  }
}

TEST(OllamaStatus, RunningServerListsModelsInOrder) {
  HttpStub stub([](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/") return res.send(200, "Ollama is running", "text/plain");
    // Unused fields such as model and details are ignored. A null size counts as 0, and a missing
    // modified_at becomes empty.
    res.send(200, R"({"models":[)"
                  R"({"name":"llama3.2:latest","model":"llama3.2:latest","size":4920753328,"modified_at":"2024-05-01T10:22:31.5+02:00","details":{}},)"
                  R"({"name":"tiny","size":805306368,"modified_at":"2024-06-02"},)"
                  R"({"name":"bare","size":null}]})");
  });
  auto reply = check_ollama_status(stub.base_url());
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_compact(*reply),
            R"({"installed":true,"running":true,"models":[)"
            R"({"name":"llama3.2:latest","size_gb":4.6,"modified_at":"2024-05-01"},)"
            R"({"name":"tiny","size_gb":0.8,"modified_at":"2024-06-02"},)"
            R"({"name":"bare","size_gb":0.0,"modified_at":""}]})");
  auto seen = stub.requests();
  // Exactly two requests: the probe, then the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /api/tags");
}

TEST(OllamaStatus, UnreadableModelListGivesNoModels) {
  struct Case {
    const char* what;
    std::function<void(HttpResponse&)> tags;
  };
  // One bad entry or field empties the whole list, so the valid first entry "a" is dropped too; a
  // body shorter than its Content-Length is not read.
  const Case cases[] = {
      {"not json", [](HttpResponse& r) { r.send(200, "<html>"); }},
      {"error object", [](HttpResponse& r) { r.send(200, R"({"error":"busy"})"); }},
      {"models null", [](HttpResponse& r) { r.send(200, R"({"models":null})"); }},
      {"entry without name", [](HttpResponse& r) { r.send(200, R"({"models":[{"name":"a"},{"size":1}]})"); }},
      {"negative size", [](HttpResponse& r) { r.send(200, R"({"models":[{"name":"a","size":-1}]})"); }},
      {"key twice", [](HttpResponse& r) { r.send(200, R"({"models":[{"name":"a","name":"b"}]})"); }},
      {"cut off", [](HttpResponse& r) {
         r.write_head(200, {{"Content-Length", "100"}});
         r.write(R"({"models":[{"name":"a"}]})");
         r.close();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub stub([&](const HttpRequest& req, HttpResponse& res) {
      if (req.path == "/") return res.send(200, "Ollama is running", "text/plain");
      c.tags(res);
    });
    auto status = check_status(stub.base_url());
    EXPECT_TRUE(status.installed);
    EXPECT_TRUE(status.running);
    // An unreadable list leaves installed and running true; only the probe decides them.
    EXPECT_TRUE(status.models.empty());
  }
}

TEST(OllamaStatus, ListIsReadWhateverItsStatus) {
  HttpStub stub([](const HttpRequest& req, HttpResponse& res) {
    // The probe passes with a 204 and no body, and the list's 500 status is ignored while its body
    // is read.
    if (req.path == "/") return res.send(204, "");
    res.send(500, R"({"models":[{"name":"a"}]})");
  });
  auto status = check_status(stub.base_url());
  ASSERT_EQ(status.models.size(), 1u);
  EXPECT_EQ(status.models[0].name, "a");
}

TEST(OllamaStatus, WithoutServerWhichDecidesInstalled) {
  struct Case {
    const char* what;
    std::optional<std::string> which;  // script body; none: no `which` on PATH at all
    bool server_404;
    bool installed;
  };
  // installed follows the exit status of `which ollama`: 0 means found, while any other exit or no
  // `which` on PATH means not installed. A probe answered with 404 counts as no server.
  const Case cases[] = {
      {"no server, which finds it", "[ \"$1\" = ollama ] && echo /usr/bin/ollama && exit 0; exit 2", false, true},
      {"no server, which does not find it", "exit 1", false, false},
      {"no server, no which", std::nullopt, false, false},
      {"probe 404, which finds it", "exit 0", true, true},
      {"probe 404, which does not find it", "exit 1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ollama_test::FakePath path(/*alone=*/!c.which);
    if (c.which) path.add_script("which", *c.which);
    HttpStub stub([](const HttpRequest&, HttpResponse& res) { res.send(404, "404 page not found", "text/plain"); });
    std::string base = c.server_404 ? stub.base_url() : ollama_test::dead_base_url();
    auto reply = check_ollama_status(base);
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_compact(*reply), std::string(R"({"installed":)") + (c.installed ? "true" : "false") +
                                      R"(,"running":false,"models":[]})");
    if (c.server_404) {
      ASSERT_EQ(stub.request_count(), 1u);  // no list request after a failed probe
      EXPECT_EQ(stub.requests()[0].path, "/");
    }
  }
}

// A hung `which` is ended after the time limit and counts as not finding the server.
TEST(OllamaStatus, HungWhichIsNotInstalled) {
  ollama_test::FakePath path;
  const auto pids = path.dir() / "pids";
  // The script starts a background sleep, writes its own pid and that child's pid to the pids
  // file, then sleeps itself; both processes must end once the limit passes.
  path.add_script("which", "sleep 100000 &\necho $$ $! > '" + pids.string() + "'\nsleep 100000");
  murrelix::test::ShortToolLimit short_limit;
  // Bounds the whole check at the shortened tool limit plus 10 s; the result is empty when no
  // answer came in time.
  auto reply = murrelix::test::answer_within(murrelix::test::kShortToolLimit + std::chrono::seconds(10),
                                             [] { return check_ollama_status(ollama_test::dead_base_url()); });
  std::vector<long> started;
  {
    std::ifstream in(pids);
    for (long pid; in >> pid;) started.push_back(pid);
  }
  EXPECT_EQ(started.size(), 2u);
  for (long pid : started) {
    EXPECT_TRUE(murrelix::test::process_ends_within(pid, std::chrono::seconds(5))) << pid << " still runs";
    // Leftover processes are killed so a failing run does not leave sleeps behind.
    if (murrelix::test::process_runs(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_TRUE(reply) << "no answer";
  // The outer layer is the answer arriving in time; the inner one is the check's own success.
  ASSERT_TRUE(*reply);
  EXPECT_EQ(to_compact(**reply), R"({"installed":false,"running":false,"models":[]})");
}

// The reader itself: through the status check the large texts would race its three-second
// time-out on a busy machine.
TEST(OllamaStatus, ModelListAgainstTheJsonCorpus) {
  murrelix::test::check_json_corpus(murrelix::test::json_corpus(R"("models":[{"name":"m","size":1}])"),
                                    [](const std::string& text) {
                                      // A text the reader accepts may hold at most one model; the
                                      // lambda reports whether it was read as exactly one.
                                      auto tags = murrelix::ollama::detail::read_tags(text);
                                      if (tags) {
                                        EXPECT_LE(tags->size(), 1u);
                                      }
                                      return tags && tags->size() == 1;
                                    });
}
