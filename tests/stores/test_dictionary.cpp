/*
 * Checks the dictionary store: the prompt text built from its words for a language, the exact
 * pretty and compact written forms, and which JSON shapes the reader accepts. The file-based tests
 * use the StoreTest fixture, so each sees a fresh configuration folder.
 */
#include "store_env.hpp"
#include "stores/dictionary.hpp"

using namespace murrelix;
using dictionary::Dictionary;
namespace fs = std::filesystem;

using DictionaryStore = StoreTest;

TEST(DictionaryPrompt, Texts) {
  struct Case { std::vector<std::string> words; const char* language; const char* prompt; };
  // Only the exact code "de" selects German, so "DE" and "de-DE" fall back to English, as "auto"
  // does. The words are joined with ", " as given, empty ones included, with no quoting or
  // escaping.
  const Case cases[] = {
      {{}, "de", "Hallo, dies ist eine Sprachaufnahme auf Deutsch."},
      {{}, "en", "Hello, this is a voice recording in English."},
      {{}, "DE", "Hello, this is a voice recording in English."},
      {{"Kubernetes", "Grafana"}, "de",
       "Folgende Begriffe können vorkommen: Kubernetes, Grafana. Dies ist eine Sprachaufnahme auf Deutsch."},
      {{"Kubernetes", "Grafana"}, "en",
       "The following terms may appear: Kubernetes, Grafana. This is a voice recording in English."},
      {{"Kubernetes", "Grafana"}, "auto",
       "The following terms may appear: Kubernetes, Grafana. This is a voice recording in English."},
      {{"Kubernetes", "Grafana"}, "de-DE",
       "The following terms may appear: Kubernetes, Grafana. This is a voice recording in English."},
      {{"Solo"}, "de", "Folgende Begriffe können vorkommen: Solo. Dies ist eine Sprachaufnahme auf Deutsch."},
      {{"a", "", "b"}, "en", "The following terms may appear: a, , b. This is a voice recording in English."},
      {{"\"Zitat\"", "C:\\Pfad", "Größe"}, "de",
       "Folgende Begriffe können vorkommen: \"Zitat\", C:\\Pfad, Größe. Dies ist eine Sprachaufnahme auf Deutsch."},
  };
  for (const auto& c : cases) {
    // An empty word list leaves out the "terms" sentence entirely.
    Dictionary d{c.words};
    EXPECT_EQ(d.as_whisper_prompt(c.language), c.prompt) << c.language;
  }
}

TEST_F(DictionaryStore, WrittenForms) {
  ASSERT_TRUE(dictionary::save(Dictionary{}));
  auto path = config / "murrelix" / "dictionary.json";
  // The pretty form uses two-space indentation with no final newline, and an empty list stays on
  // one line as [].
  EXPECT_EQ(read(path), "{\n  \"words\": []\n}");
  EXPECT_EQ(dictionary::load(), Dictionary{});

  Dictionary d{{"Kubernetes", "Grafana"}};
  ASSERT_TRUE(dictionary::save(d));
  EXPECT_EQ(read(path), "{\n  \"words\": [\n    \"Kubernetes\",\n    \"Grafana\"\n  ]\n}");
  // The compact form has no whitespace at all.
  EXPECT_EQ(dictionary::to_compact_json(d), R"({"words":["Kubernetes","Grafana"]})");
  EXPECT_EQ(dictionary::load(), d);
}

TEST_F(DictionaryStore, ReaderRules) {
  Dictionary two{{"a", "b"}};
  struct Case { const char* text; std::optional<Dictionary> expected; };
  // Accepted shapes are an object whose "words" member is an array of strings, with other members
  // ignored, or a one-element array wrapping that word array, with surrounding whitespace allowed.
  // A duplicate key, a missing key, a wrong member type, a bare word array and trailing text are
  // all rejected.
  const Case cases[] = {
      {R"({"words":["a","b"]})", two},
      {R"({"other":1,"words":["a","b"],"more":{"x":[]}})", two},
      {R"([["a","b"]])", two},
      {" [[\"a\",\"b\"]]\n", two},
      {R"({"words":[]})", Dictionary{}},
      {R"({"other":["a"]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"([["a"],["b"]])", std::nullopt},
      {R"({"words":null})", std::nullopt},
      {R"({"words":"a"})", std::nullopt},
      {R"({"words":["a",1]})", std::nullopt},
      {R"({"words":["a"],"words":["b"]})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"words":[]} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = dictionary::from_json_text(c.text);
    if (c.expected) {
      // GoogleTest evaluates the streamed message only when the assertion fails, so r.error() is
      // read only when r holds an error.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // from_json applies the same shape rules to an already parsed value as from_json_text does to
  // text.
  EXPECT_EQ(dictionary::from_json(support::Json::parse(R"([["a","b"]])")).value(), two);
}
