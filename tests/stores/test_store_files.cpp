// What every store does with its file: a missing file, awkward characters, a file its reader
// refuses, a folder that cannot be written. One row per store.
#include <functional>
#include <optional>

#include "store_env.hpp"
#include "stores/dictionary.hpp"
#include "stores/history.hpp"
#include "stores/settings.hpp"
#include "support/log.hpp"

using namespace murrelix;
namespace fs = std::filesystem;

namespace {

using Saved = std::expected<void, std::string>;

// One row per store. Each parameterized test calls the row's functions, which act on that store's
// real file under the fixture's home folders, and compares the result with the row's expected
// texts and names.
struct StoreFile {
  std::string name;
  std::string file;                       // in the program's folder
  const char* home_variable;              // XDG_CONFIG_HOME or XDG_DATA_HOME
  std::string_view log_target;
  std::function<fs::path()> path;         // the store's own answer
  // Used twice: once on a fresh folder, and again after a failed write to check that nothing was
  // stored.
  std::function<bool()> loads_nothing;    // the load gives the defaults or the empty store
  // The exact records the store logs when it finds no file. This stays empty for stores that log
  // nothing then.
  std::vector<std::string> said_when_missing = {};
  std::string refused;                    // a file the reader refuses
  std::function<bool()> loads_refused;    // what the load makes of it
  std::function<Saved()> save;
  std::function<bool()> loads_saved;
  // After a save, every name in the folder except the store file and its kept-aside copy must
  // equal this list exactly.
  std::vector<std::string> beside = {};   // the store's other files after a save
  std::function<Saved()> save_awkward;
  std::function<bool()> loads_awkward;
  std::string awkward_text;               // in the file as it is, not escaped
  // Only the history row sets this. Its delete must fail with the same system text as its save.
  std::function<Saved()> other_write = nullptr;  // a second way the store writes, if any
};

// Quotes, backslashes, control characters, non-ASCII text and both integer extremes. A save must
// escape them and a load must give back an equal value.
settings::AppSettings awkward_settings() {
  settings::AppSettings s;
  s.model = "quote\" backslash\\ end";
  s.hotkey = "line\nbreak\ttab\x01";
  s.audio_device = "Mikrofon über Straße – 日本";
  s.max_duration_secs = 4294967295u;
  s.overlay_monitor = -2147483648;
  return s;
}

// Duplicates and surrounding spaces are included; because `loads_awkward` compares for equality,
// the round trip must keep both.
const dictionary::Dictionary kAwkwardWords{
    {"say \"hi\"", "back\\slash", "Ärger über Öl", "new\nline", " padded ", "dup", "dup"}};

// `next_id` is one past the only entry's id, which matches what `add_entry` produces on an empty
// store.
history::History awkward_history() {
  history::History h;
  h.entries.push_back({1, "2026-12-14 09:00:00", "roh \"x\" über\nzwei Zeilen\t– 日本", "sauber \\ ß", "base", 1.5f});
  h.next_id = 2;
  return h;
}

// Settings and dictionary live under `XDG_CONFIG_HOME` and history under `XDG_DATA_HOME`. The
// fixture's `folder()` picks the folder by the same variable name.
std::vector<StoreFile> store_files() {
  return {
      {.name = "Settings",
       .file = "settings.json",
       .home_variable = "XDG_CONFIG_HOME",
       .log_target = support::target::settings,
       .path = settings::settings_path,
       .loads_nothing = [] { return settings::load_from_disk() == settings::AppSettings{}; },
       .said_when_missing = {"Keine Einstellungsdatei gefunden, verwende Standardwerte"},
       .refused = R"({"max_duration_secs":300.0})",
       .loads_refused = [] { return !settings::load_from_disk(); },
       .save =
           [] {
             // Only the model differs from the defaults, so `loads_saved` can detect the save from
             // that one field.
             settings::AppSettings s;
             s.model = "small";
             return settings::save_to_disk(s);
           },
       .loads_saved = [] { return settings::load_from_disk().value_or(settings::AppSettings{}).model == "small"; },
       .save_awkward = [] { return settings::save_to_disk(awkward_settings()); },
       .loads_awkward = [] { return settings::load_from_disk() == awkward_settings(); },
       .awkward_text = R"("Mikrofon über Straße – 日本")"},
      {.name = "Dictionary",
       .file = "dictionary.json",
       .home_variable = "XDG_CONFIG_HOME",
       .log_target = support::target::lib,
       .path = dictionary::dictionary_path,
       .loads_nothing = [] { return dictionary::load() == dictionary::Dictionary{}; },
       .refused = R"({"other":["x"]})",
       .loads_refused = [] { return dictionary::load() == dictionary::Dictionary{}; },
       .save = [] { return dictionary::save(dictionary::Dictionary{{"neu"}}); },
       .loads_saved = [] { return dictionary::load() == dictionary::Dictionary{{"neu"}}; },
       .save_awkward = [] { return dictionary::save(kAwkwardWords); },
       .loads_awkward = [] { return dictionary::load() == kAwkwardWords; },
       .awkward_text = R"("Ärger über Öl")"},
      {.name = "History",
       .file = "history.json",
       .home_variable = "XDG_DATA_HOME",
       .log_target = support::target::lib,
       .path = history::history_path,
       .loads_nothing = [] { return history::load() == history::History{}; },
       .refused = R"({"entries":[{"id":1,"timestamp":"t","raw_text":"r","duration_secs":2}],"next_id":2})",
       .loads_refused = [] { return history::load() == history::History{}; },
       .save = [] { return history::add_entry("neu", std::nullopt, "base", 1.0f); },
       .loads_saved =
           [] {
             // On an empty store, `add_entry` gives the first entry id 1 and moves `next_id` to 2.
             auto h = history::load();
             return h.entries.size() == 1 && h.entries[0].id == 1 && h.entries[0].raw_text == "neu" && h.next_id == 2;
           },
       .beside = {"history.json.lock"},
       .save_awkward = [] { return history::save(awkward_history()); },
       .loads_awkward = [] { return history::load() == awkward_history(); },
       .awkward_text = R"("roh \"x\" über\nzwei Zeilen\t– 日本")",
       .other_write = [] { return history::delete_entry(1); }},
  };
}

class StoreFiles : public StoreTest, public ::testing::WithParamInterface<StoreFile> {
 protected:
  // Picks the data folder only for `XDG_DATA_HOME`; any other variable means the config folder.
  fs::path folder() const { return (GetParam().home_variable == std::string("XDG_DATA_HOME") ? data : config) / "murrelix"; }
  fs::path file() const { return folder() / GetParam().file; }
};

}  // namespace

// Loading with no file gives the empty result, creates the program's folder but not the file, and
// `path()` agrees with the fixture's path.
TEST_P(StoreFiles, MissingFileGivesNothingAndMakesTheFolder) {
  const auto& store = GetParam();
  {
    TargetLog log(store.log_target);
    EXPECT_TRUE(store.loads_nothing());
    EXPECT_EQ(log.lines(), store.said_when_missing);
  }
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(store.path(), file());
}

TEST_P(StoreFiles, AwkwardCharactersSurviveSaveAndLoad) {
  const auto& store = GetParam();
  auto saved = store.save_awkward();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NE(read(file()).find(store.awkward_text), std::string::npos) << read(file());
  EXPECT_TRUE(store.loads_awkward());
}

// The refused file stays at its name until a save, which keeps it beside the new one.
TEST_P(StoreFiles, RefusedFileIsKeptAsideBySave) {
  const auto& store = GetParam();
  // A refused file is read without any record being logged, and the load leaves it unchanged.
  write(file(), store.refused);
  {
    TargetLog log(store.log_target);
    EXPECT_TRUE(store.loads_refused());
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
  EXPECT_EQ(read(file()), store.refused);

  // This log stays alive through the save, so the first record it collects comes from the save.
  TargetLog log(store.log_target);
  auto saved = store.save();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(store.loads_saved());
  auto names = names_in(folder());
  std::vector<std::string> others;
  std::optional<std::string> aside;
  for (const auto& n : names) {
    // The first name starting with the store file's name plus `.corrupt-` is the kept-aside copy.
    // Every other name except the store file itself counts as a leftover.
    if (n.starts_with(store.file + ".corrupt-") && !aside)
      aside = n;
    else if (n != store.file)
      others.push_back(n);
  }
  ASSERT_TRUE(aside) << names.size();
  EXPECT_EQ(others, store.beside);
  // The copy keeps the refused text byte for byte, while the store file itself now holds the new
  // save.
  EXPECT_EQ(read(folder() / *aside), store.refused);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The first record after the save names the kept-aside copy.
  EXPECT_NE(lines.front().find(*aside), std::string::npos) << lines.front();
}

TEST_P(StoreFiles, WriteErrorIsTheSystemTextAndLogsNothing) {
  const auto& store = GetParam();
  write(root / "plain-file", "x");
  // The home variable now points at a plain file. Creating the program's folder beneath it
  // therefore fails with `ENOTDIR`, whose text is the system message followed by the error number.
  setenv(store.home_variable, (root / "plain-file").c_str(), 1);
  {
    TargetLog log(store.log_target);
    auto saved = store.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
    if (store.other_write) {
      auto other = store.other_write();
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error(), "Not a directory (os error 20)");
    }
    // A failed write logs nothing for the store's target.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
  // With the variable still pointing at the plain file, a load still gives the empty result.
  EXPECT_TRUE(store.loads_nothing());
}

// Each instance is named after its row, for example `Stores/StoreFiles.X/History`.
INSTANTIATE_TEST_SUITE_P(Stores, StoreFiles, ::testing::ValuesIn(store_files()),
                         [](const ::testing::TestParamInfo<StoreFile>& info) { return info.param.name; });
