/*
 * Drives pull_ollama_model and delete_ollama_model against an in-process HTTP stub that replays
 * scripted responses. It checks the returned value, the error text, the progress events handed to
 * the callback, the request sent and the log records. Streamed bodies are split into chunks with
 * pauses between them, so lines that cross reads are exercised. The last test feeds LineReader
 * directly, to bound its cost on a very long line and to pin how lines, the unterminated tail and
 * a handler's stop are passed on.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "common/bounded.hpp"
#include "helpers.hpp"
#include "ollama/http.hpp"
#include "ollama/ollama.hpp"

using murrelix::ollama::delete_ollama_model;
using murrelix::ollama::pull_ollama_model;
using murrelix::support::Json;
using murrelix::test::HttpRequest;
using murrelix::test::HttpResponse;
using murrelix::test::HttpStub;

namespace {

// Holds one pull's result and every callback event in arrival order, so a test compares the whole
// sequence at once.
struct PullRun {
  std::expected<Json, std::string> reply;
  std::vector<std::string> events;  // "name=payload"
};

PullRun pull(const std::string& base, const std::string& name = "llama3.2:1b") {
  PullRun run{Json(), {}};
  // The callback captures run by reference, so each event pushed while the call runs lands in the
  // object that is returned.
  run.reply = pull_ollama_model(base, name, [&](std::string_view event, const Json& payload) {
    run.events.push_back(std::string(event) + "=" + payload.dump());
  });
  return run;
}

// Builds the expected event texts: 25 becomes "ollama-pull-progress=25", the same form the
// callback records.
std::vector<std::string> percents(std::initializer_list<int> values) {
  std::vector<std::string> out;
  for (int v : values) out.push_back("ollama-pull-progress=" + std::to_string(v));
  return out;
}

// One newline-terminated progress line; line(10, 100) reports 10 of 100, which is 10 percent.
std::string line(std::uint64_t completed, std::uint64_t total) {
  return R"({"status":"pulling abc","digest":"sha256:abc","total":)" + std::to_string(total) +
         R"(,"completed":)" + std::to_string(completed) + "}\n";
}

// Streams the pieces as separate chunks with a short pause between them, then ends the body.
HttpStub streaming(std::vector<std::string> pieces, bool cut = false) {
  // pieces and cut are captured by value, so the stub keeps them after streaming() returns. With
  // cut set, the connection closes without the terminating chunk.
  return HttpStub([pieces, cut](const HttpRequest&, HttpResponse& res) {
    res.start_chunked(200, "application/x-ndjson");
    for (const auto& p : pieces) {
      res.chunk(p);
      res.pause(20);
    }
    if (cut) return res.close();
    res.end_chunks();
  });
}

}  // namespace

TEST(OllamaPull, StreamedProgress) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  };
  // Percents are completed*100/total, truncated: 50 of 200 gives 25, 105 of 1000 gives 10, 999 of
  // 1000 gives 99 and 3 of 2 gives 150. A percent equal to the last one is dropped, and a first 0
  // gives none. Lines with total 0, a missing, null or quoted field, a key given twice, or
  // unreadable text give none. A final 100 follows every successful stream.
  const Case cases[] = {
      {"line split across chunks",
       {R"({"status":"pulling","total":200,"comp)", R"(leted":50})", "\n"},
       percents({25, 100})},
      {"several lines in one chunk",
       {line(10, 100) + line(20, 100) + "{\"status\":\"verifying sha256 digest\"}\n" + line(30, 100)},
       percents({10, 20, 30, 100})},
      {"last line without line feed", {line(10, 100), R"({"total":100,"completed":50})"}, percents({10, 50, 100})},
      {"up, down, equal, above 100, truncated",
       {line(0, 100), line(10, 100), line(10, 100), line(105, 1000), line(5, 100), line(3, 2), line(999, 1000),
        line(100, 100)},
       percents({10, 5, 150, 99, 100, 100})},
      {"total 0, one field missing, unreadable lines",
       {R"({"total":0,"completed":5})" "\n", R"({"total":100})" "\n", R"({"completed":5})" "\n",
        R"({"total":null,"completed":5})" "\n", R"({"total":"100","completed":5})" "\n", "garbage\n", "\n",
        R"({"total":100,"completed":5,"total":100})" "\n"},
       percents({100})},
      {"no progress line at all", {R"({"status":"success"})" "\n"}, percents({100})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = streaming(c.pieces);
    auto run = pull(stub.base_url());
    ASSERT_TRUE(run.reply) << run.reply.error();
    // A successful pull returns a null Json; the events are its only output.
    EXPECT_TRUE(run.reply->is_null());
    EXPECT_EQ(run.events, c.events);
  }
}

TEST(OllamaPull, Failures) {
  struct Case {
    const char* what;
    std::function<void(HttpResponse&)> respond;
    std::optional<std::string> error;  // exact text; none: the client's own text
    std::vector<std::string> events;
  };
  // A non-200 status gives the prefix followed by the body as received, with invalid UTF-8
  // sequences replaced by U+FFFD; a body cut short of its Content-Length counts as empty. An error
  // line in the stream ends the pull, so later progress lines and the final 100 are not reported.
  const Case cases[] = {
      {"status 500 with body", [](HttpResponse& r) { r.send(500, R"({"error":"disk full"})"); },
       R"(Ollama pull fehlgeschlagen: {"error":"disk full"})", {}},
      {"status 500, broken byte sequences in the body",
       [](HttpResponse& r) { r.send(500, "disk \xE2\x82 full \xF0\x9F\x98\xFF"); },
       "Ollama pull fehlgeschlagen: disk \uFFFD full \uFFFD\uFFFD", {}},
      {"status 500, body cut off",
       [](HttpResponse& r) {
         r.write_head(500, {{"Content-Length", "100"}});
         r.write("part");
         r.close();
       },
       "Ollama pull fehlgeschlagen: ", {}},
      {"stream broken part-way",
       [](HttpResponse& r) {
         r.start_chunked(200, "application/x-ndjson");
         r.chunk(line(10, 100));
         r.pause(20);
         // Closing mid-stream is a transport failure: it yields the client's own error text rather
         // than the prefix, and no 100 follows the 10.
         r.close();
       },
       std::nullopt, percents({10})},
      {"error line from the server",
       [](HttpResponse& r) {
         r.start_chunked(200, "application/x-ndjson");
         r.chunk(line(10, 100));
         r.chunk(R"({"error":"pull model manifest: file does not exist"})" "\n");
         r.chunk(line(20, 100));
         r.end_chunks();
       },
       "Ollama pull fehlgeschlagen: pull model manifest: file does not exist", percents({10})},
      {"error in the last line, without line feed",
       [](HttpResponse& r) {
         r.start_chunked(200, "application/x-ndjson");
         r.chunk(line(10, 100));
         r.pause(20);
         r.chunk(R"({"error":"disk full"})");
         r.end_chunks();
       },
       "Ollama pull fehlgeschlagen: disk full", percents({10})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub stub([&](const HttpRequest&, HttpResponse& res) { c.respond(res); });
    auto run = pull(stub.base_url());
    ASSERT_FALSE(run.reply);
    if (c.error) {
      EXPECT_EQ(run.reply.error(), *c.error);
    } else {
      EXPECT_FALSE(run.reply.error().empty());
      // Without an exact text, the case only requires a non-empty error that did not come from the
      // server-error path.
      EXPECT_FALSE(run.reply.error().starts_with("Ollama pull fehlgeschlagen"));
    }
    EXPECT_EQ(run.events, c.events);
  }
}

TEST(OllamaPull, RefusedConnectionGivesClientError) {
  auto run = pull(ollama_test::dead_base_url());
  ASSERT_FALSE(run.reply);
  // Matches both "Connect" and "connect"; no event may be sent before the connection fails.
  EXPECT_NE(run.reply.error().find("onnect"), std::string::npos) << run.reply.error();
  EXPECT_TRUE(run.events.empty());
}

TEST(OllamaPull, RequestAndLogRecords) {
  ollama_test::LogCapture logs;
  auto stub = streaming({R"({"status":"success"})" "\n"});
  // The surrounding spaces show that the name is sent and logged untrimmed.
  ASSERT_TRUE(pull(stub.base_url(), " Mistral:7b ").reply);
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /api/pull");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"name":" Mistral:7b ","stream":true})");
  auto records = logs.take();
  ASSERT_EQ(records.size(), 2u);
  // The messages insert the name verbatim, hence the doubled spaces around it.
  EXPECT_EQ(records[0].message, "Lade Ollama-Modell:  Mistral:7b ");
  EXPECT_EQ(records[1].message, "Ollama-Modell  Mistral:7b  heruntergeladen");
}

TEST(OllamaDelete, ConfirmedAndRefused) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;
  };
  // A 200 with an empty body gives a null Json and a second log record; a failing status gives the
  // prefix plus the body and leaves only the opening record.
  const Case cases[] = {
      {200, "", std::nullopt},
      {404, R"({"error":"model 'gone' not found"})", R"(Ollama delete fehlgeschlagen: {"error":"model 'gone' not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ollama_test::LogCapture logs;
    HttpStub stub([&](const HttpRequest&, HttpResponse& res) { res.send(c.status, c.body); });
    auto reply = delete_ollama_model(stub.base_url(), "gone");
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "DELETE /api/delete");
    EXPECT_EQ(seen[0].body, R"({"name":"gone"})");
    auto records = logs.take();
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.error);
      ASSERT_EQ(records.size(), 1u);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE(reply->is_null());
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[1].message, "Ollama-Modell gone deinstalliert");
    }
    EXPECT_EQ(records[0].message, "Deinstalliere Ollama-Modell: gone");
  }
}

TEST(OllamaPull, LinesAreCutOnceWhateverTheirLength) {
  using murrelix::ollama::detail::LineReader;
  std::vector<std::string> seen;
  auto keep = [&](std::string_view l) {
    // Records each line as its first eight characters and its length, so a 32 MiB line stays small
    // in the list.
    seen.push_back(fmt::format("{}/{}", l.substr(0, 8), l.size()));
    return true;
  };
  LineReader reader;
  // A 32 MB line in 256-byte pieces takes half a second of CPU time or less (3 s under
  // ThreadSanitizer); searching the buffer from its start each time would search 2 TB, some 45 s.
  // The thread's own CPU time does not grow with the machine's load.
  const std::string piece(256, 'x');
  // The bound is on this thread's CPU time, scaled by kSanitizerSlowdown, and is checked after
  // every piece, so a quadratic search fails early instead of running for minutes.
  const auto bound = murrelix::test::thread_cpu_time() + std::chrono::seconds(3) * murrelix::test::kSanitizerSlowdown;
  // 128 * 1024 pieces of 256 bytes make 33,554,432 bytes with no line feed, so nothing may be
  // handed over yet.
  for (int i = 0; i < 128 * 1024; ++i) {
    ASSERT_TRUE(reader.feed(piece, keep));
    ASSERT_LT(murrelix::test::thread_cpu_time(), bound) << "after " << i + 1 << " pieces";
  }
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(reader.feed("\nab\ncd", keep));
  ASSERT_TRUE(reader.finish(keep));
  // Lines keep their line feed: 33,554,432 x plus "\n" has size 33,554,433, and "ab\n" has size 3.
  // finish hands over the unterminated tail "cd" without one.
  EXPECT_EQ(seen, (std::vector<std::string>{"xxxxxxxx/33554433", "ab\n/3", "cd/2"}));
  seen.clear();
  // finish on an empty buffer succeeds and hands over nothing, so it may be called twice.
  EXPECT_TRUE(reader.finish(keep));
  EXPECT_TRUE(seen.empty());
  // A line handler's stop ends the piece; the lines after it are not handed over.
  EXPECT_FALSE(reader.feed("1\n2\n", [&](std::string_view l) { return keep(l) && false; }));
  EXPECT_EQ(seen, std::vector<std::string>{"1\n/2"});
}
