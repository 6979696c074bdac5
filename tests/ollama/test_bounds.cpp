// Answers of a server that is not the language-model server, or a broken one: huge error pages,
// huge or endless bodies. Each request ends with a short text and holds a few MiB at most.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/bounded.hpp"
#include "common/peak_memory.hpp"
#include "helpers.hpp"
#include "ollama/ollama.hpp"
#include "ollama/text.hpp"
#include "support/text.hpp"

using murrelix::support::Json;
using murrelix::test::HttpRequest;
using murrelix::test::HttpResponse;
using murrelix::test::HttpStub;
using murrelix::test::kMiB;
using namespace std::chrono_literals;

namespace {

// Writes `pattern` again and again, up to `total` bytes, until the client stops reading.
void write_much(HttpResponse& res, std::string_view pattern, std::size_t total) {
  std::string piece;
  while (piece.size() < 64 * 1024) piece += pattern;
  for (std::size_t sent = 0; sent < total && !res.broken(); sent += piece.size()) res.chunk(piece);
  res.end_chunks();
}

// The first `chars` characters of `pattern` repeated.
std::string first_chars(std::string_view pattern, std::size_t chars) {
  std::string text;
  while (murrelix::support::char_count(text) < chars + 8) text += pattern;
  std::size_t at = 0;
  for (std::size_t i = 0; i < chars; ++i) (void)murrelix::support::next_code_point(text, at);
  return text.substr(0, at);
}

using Operation = std::function<std::expected<std::string, std::string>(const std::string& base)>;

std::expected<std::string, std::string> pull(const std::string& base) {
  auto r = murrelix::ollama::pull_ollama_model(base, "m", [](std::string_view, const Json&) {});
  if (!r) return std::unexpected(r.error());
  return r->dump();
}

std::expected<std::string, std::string> uninstall(const std::string& base) {
  auto r = murrelix::ollama::delete_ollama_model(base, "m");
  if (!r) return std::unexpected(r.error());
  return r->dump();
}

std::expected<std::string, std::string> clean(const std::string& base) {
  return murrelix::ollama::clean_text(base, "roh", "m", "de", false);
}

}  // namespace

// A 50 MB error page, and a pull's error line of a MiB: the error text carries the start of it,
// 300 whole characters and "…".
TEST(OllamaBounds, ErrorTextsCarryAnExcerptOfTheBody) {
  const std::string page = "<p>Fehlerseite \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 </p>\n";
  const std::string error_line = "{\"error\":\"" + std::string(1 << 20, 'x') + "\"}\n";
  struct Case {
    const char* what;
    Operation run;
    int status;
    std::string prefix;
    std::string excerpt;
  };
  const Case cases[] = {
      {"pull", pull, 500, "Ollama pull fehlgeschlagen: ", first_chars(page, 300)},
      {"delete", uninstall, 404, "Ollama delete fehlgeschlagen: ", first_chars(page, 300)},
      {"chat", clean, 500, "Ollama-Fehler: ", first_chars(page, 300)},
      {"pull error line", pull, 200, "Ollama pull fehlgeschlagen: ", std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub stub([&](const HttpRequest&, HttpResponse& res) {
      res.start_chunked(c.status, c.status == 200 ? "application/x-ndjson" : "text/html");
      if (c.status == 200) {
        res.chunk(error_line);
        return res.end_chunks();
      }
      write_much(res, page, 50'000'000);
    });
    murrelix::test::PeakMemory memory;
    auto result = murrelix::test::answer_within(60s, [&] { return c.run(stub.base_url()); });
    ASSERT_TRUE(result) << "no answer";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.prefix + c.excerpt + "\u2026");
    EXPECT_LT(memory.rise(), 32 * kMiB);
  }
}

// A chat answer of 100 MB, a pull line without end and a model list without end: each is a
// failed request, with a text where the operation has one.
TEST(OllamaBounds, BodiesFarBeyondAnyAnswerFail) {
  struct Case {
    const char* what;
    Operation run;
    std::string start;    // the body's start, then `filler` without end
    std::string filler;
    std::string error;
  };
  const Case cases[] = {
      {"chat answer", clean, R"({"model":"m","message":{"role":"assistant","content":")", "Hallo Welt ",
       "Die Antwort des Ollama-Servers ist größer als 8 MiB"},
      {"pull line", pull, R"({"status":"pulling","total":100,"completed":10})" "\n" R"({"status":")", "x",
       "Ollama pull fehlgeschlagen: Eine Zeile der Antwort ist größer als 8 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub stub([&](const HttpRequest&, HttpResponse& res) {
      res.start_chunked(200);
      res.chunk(c.start);
      write_much(res, c.filler, 100'000'000);
    });
    murrelix::test::PeakMemory memory;
    auto result = murrelix::test::answer_within(60s, [&] { return c.run(stub.base_url()); });
    ASSERT_TRUE(result) << "no answer";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
    EXPECT_LT(memory.rise(), 48 * kMiB);
  }
  HttpStub stub([](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/") return res.send(200, "Ollama is running", "text/plain");
    res.start_chunked(200);
    res.chunk(R"({"models":[)");
    for (;;) {  // until the client has had enough or its 3 s are up
      res.chunk(std::string(64 * 1024, ' '));
      if (res.broken()) return;
    }
  });
  murrelix::test::PeakMemory memory;
  auto status = murrelix::test::answer_within(60s, [&] { return murrelix::ollama::check_status(stub.base_url()); });
  ASSERT_TRUE(status) << "no answer";
  EXPECT_TRUE(status->running);
  EXPECT_TRUE(status->models.empty());
  EXPECT_LT(memory.rise(), 48 * kMiB);
}

// The case-blind search walks the text's lower-case form without building it: an 8 MiB text costs
// no copy per byte, and matches end where the original character ends.
TEST(OllamaBounds, CaseBlindSearchFoldsInPlace) {
  using murrelix::ollama::detail::find_end_ignore_case;
  struct Case {
    std::string text, needle;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"Ja. HIER IST DER BEREINIGTE TEXT: gut", "Hier ist der bereinigte Text:", 33},
      {"a\xC4\xB0" "b", "i", 3},                 // İ folds to "i" and a combining dot
      {"a\xC4\xB0" "b", "\xCC\x87" "B", 4},      // a match may begin inside a folded character
      {"\xC3\x9C" "BER", "\xC3\xBC" "ber", 5},
      {"a\xFF" "b", "\xFF" "B", 3},              // an invalid byte matches only itself
      {"abc", "abd", std::nullopt},
      {"abc", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(find_end_ignore_case(c.text, c.needle), c.end) << c.text;

  std::string big(8 * kMiB, 'a');
  big += "Cleaned text: x";
  murrelix::test::PeakMemory memory;
  EXPECT_EQ(find_end_ignore_case(big, "cleaned TEXT:"), big.size() - 2);
  EXPECT_EQ(find_end_ignore_case(big, "nirgends"), std::nullopt);
  EXPECT_LT(memory.rise(), 4 * kMiB);
}
