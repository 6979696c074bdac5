// Each store reader against the hostile JSON corpus: valid texts read, invalid ones give the
// store's outcome for an unreadable file, and none crashes or takes long.
#include <fmt/format.h>

#include "common/json_corpus.hpp"
#include "store_env.hpp"
#include "stores/dictionary.hpp"
#include "stores/history.hpp"
#include "stores/settings.hpp"

using namespace murrelix;
using test::check_json_corpus;
using test::json_corpus;

using Corpus = StoreTest;

TEST_F(Corpus, SettingsFile) {
  auto path = config / "murrelix" / "settings.json";
  // The lambda returns whether the store accepted the text, and check_json_corpus compares this
  // with each case's expectation, the third field in the cases pushed in the history test below.
  check_json_corpus(json_corpus(R"("model":"small")"), [&](const std::string& text) {
    write(path, text);
    auto loaded = settings::load_from_disk();
    EXPECT_EQ(read(path), text);  // never rewritten by loading
    // An empty optional is the settings store's outcome for an unreadable file.
    if (!loaded) return false;
    EXPECT_EQ(loaded->model, "small");
    return true;
  });
}

TEST_F(Corpus, DictionaryFile) {
  auto path = config / "murrelix" / "dictionary.json";
  check_json_corpus(json_corpus(R"("words":["a"])"), [&](const std::string& text) {
    write(path, text);
    auto dict = dictionary::load();
    // The loader never throws for bad text. It yields either the valid words or an empty list, so
    // an empty list is what counts as rejection, which is why the corpus base text carries a
    // non-empty array.
    EXPECT_TRUE(dict.words.empty() || dict.words == std::vector<std::string>{"a"});
    return !dict.words.empty();
  });
}

TEST_F(Corpus, HistoryFile) {
  auto path = data / "murrelix" / "history.json";
  // Doubled braces are literal braces for fmt. The result is a member list without outer braces,
  // the same shape as the settings and dictionary bodies passed to json_corpus.
  auto with_duration = [](std::string_view duration) {
    return fmt::format(R"("entries":[{{"id":1,"timestamp":"t","raw_text":"r","model":"m","duration_secs":{}}}],"next_id":2)",
                       duration);
  };
  auto cases = json_corpus(with_duration("1.5"));
  // Both magnitudes of 1e39 lie beyond float range and must be rejected. 3.4e38 lies just below
  // the float maximum and must still read.
  cases.push_back({"1e39 seconds", fmt::format("{{{}}}", with_duration("1e39")), false});
  cases.push_back({"-1e39 seconds", fmt::format("{{{}}}", with_duration("-1e39")), false});
  cases.push_back({"3.4e38 seconds", fmt::format("{{{}}}", with_duration("3.4e38")), true});
  check_json_corpus(cases, [&](const std::string& text) {
    write(path, text);
    auto h = history::load();
    EXPECT_LE(h.entries.size(), 1u);
    return h.entries.size() == 1;
  });
}
