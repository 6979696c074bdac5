/*
 * Exercises the history store end to end. It checks numbering, the cap at the newest max_entries,
 * and the exact pretty and compact forms. It also covers the reader's strictness, a failed save
 * that must leave the old file alone, and time stamps taken from a `date` program on PATH with a
 * UTC fallback. Further tests cover locking among threads and processes and against an outside
 * flock, and the new file's mode. PathWithOnly controls which `date`, if any, add_entry can find,
 * and the StoreTest fixture gives each test an empty data folder.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include "common/bounded.hpp"
#include "common/peak_memory.hpp"
#include "common/short_tool_limit.hpp"
#include "store_env.hpp"
#include "stores/history.hpp"

using namespace murrelix;
using history::History;
using history::HistoryEntry;
namespace fs = std::filesystem;

namespace {

bool looks_like_timestamp(const std::string& s) {
  // The pattern is compiled once. regex_match needs the whole string to match, and only the digit
  // positions are checked, not whether the values are valid dates.
  static const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_match(s, form);
}

// The UTC time stamp of a moment from `before` to 20 s later.
bool near_clock(const std::string& stamp, std::chrono::system_clock::time_point before) {
  // The count is truncated to whole seconds. For example, a start at 100.9 s gives s = 100, and
  // stamps for seconds 100 through 120 are accepted, which is 21 candidates.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  for (int late = 0; late <= 20; ++late)
    if (stamp == history::utc_timestamp(s + late)) return true;
  return false;
}

// PATH holds only a private folder, optionally with a `date` script in it.
class PathWithOnly {
 public:
  // With a null script the folder stays empty, so no `date` is found on PATH. A script is written
  // with a shell line first and made executable.
  PathWithOnly(const fs::path& dir, const std::string* date_script) {
    fs::create_directories(dir);
    if (date_script) {
      write_script(dir / "date", "#!/bin/sh\n" + *date_script + "\n");
      ::chmod((dir / "date").c_str(), 0755);
    }
    // The old PATH is kept so the destructor can put it back at the end of the scope.
    if (const char* p = std::getenv("PATH")) saved_ = p;
    setenv("PATH", dir.c_str(), 1);
  }
  ~PathWithOnly() { setenv("PATH", saved_.c_str(), 1); }

 private:
  static void write_script(const fs::path& p, const std::string& text) {
    FILE* f = std::fopen(p.c_str(), "w");
    // The text is written exactly as given, with no further newline added.
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string saved_;
};

}  // namespace

class HistoryStore : public StoreTest {
 protected:
  fs::path file() const { return data / "murrelix" / "history.json"; }
};

// Adding to a missing file creates the folder. The first entry gets id 1, next_id becomes 2, and
// an absent cleaned text stays absent.
TEST_F(HistoryStore, FirstEntryWithoutFile) {
  ASSERT_TRUE(history::add_entry("hallo welt", std::nullopt, "base", 2.5f));
  EXPECT_TRUE(fs::is_directory(data / "murrelix"));
  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.next_id, 2u);
  const auto& e = h.entries[0];
  EXPECT_EQ(e.id, 1u);
  EXPECT_TRUE(looks_like_timestamp(e.timestamp)) << e.timestamp;
  EXPECT_EQ(e.raw_text, "hallo welt");
  EXPECT_EQ(e.cleaned_text, std::nullopt);
  EXPECT_EQ(e.model, "base");
  EXPECT_EQ(e.duration_secs, 2.5f);
}

// The entries are written in the order they are stored, not sorted by id. Keys come in a fixed
// order, an absent cleaned_text is written as null, and 3.0f keeps its ".0". Loading the saved
// file must give back an equal History.
TEST_F(HistoryStore, WrittenForms) {
  EXPECT_EQ(history::to_pretty_json(History{}), "{\n  \"entries\": [],\n  \"next_id\": 1\n}");
  History h;
  h.entries.push_back({2, "2026-12-14 09:05:07", "roh \"x\"", "sauber", "small", 3.0f});
  h.entries.push_back({1, "2026-12-14 09:00:00", "eins", std::nullopt, "base", 0.75f});
  h.next_id = 3;
  ASSERT_TRUE(history::save(h));
  EXPECT_EQ(read(file()),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"timestamp\": \"2026-12-14 09:05:07\",\n"
            "      \"raw_text\": \"roh \\\"x\\\"\",\n"
            "      \"cleaned_text\": \"sauber\",\n"
            "      \"model\": \"small\",\n"
            "      \"duration_secs\": 3.0\n"
            "    },\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"timestamp\": \"2026-12-14 09:00:00\",\n"
            "      \"raw_text\": \"eins\",\n"
            "      \"cleaned_text\": null,\n"
            "      \"model\": \"base\",\n"
            "      \"duration_secs\": 0.75\n"
            "    }\n"
            "  ],\n"
            "  \"next_id\": 3\n"
            "}");
  EXPECT_EQ(history::to_compact_json(h),
            R"({"entries":[{"id":2,"timestamp":"2026-12-14 09:05:07","raw_text":"roh \"x\"","cleaned_text":"sauber",)"
            R"("model":"small","duration_secs":3.0},{"id":1,"timestamp":"2026-12-14 09:00:00","raw_text":"eins",)"
            R"("cleaned_text":null,"model":"base","duration_secs":0.75}],"next_id":3})");
  EXPECT_EQ(history::load(), h);
}

TEST_F(HistoryStore, KeepsTheNewestHundred) {
  PathWithOnly path(root / "bin", nullptr);  // no `date`: keeps the many additions quick
  // After 150 additions only the newest 100 remain, newest first, while next_id keeps counting to
  // 151.
  for (int i = 1; i <= 150; ++i)
    ASSERT_TRUE(history::add_entry("text " + std::to_string(i), std::nullopt, "base", 1.0f));
  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 100u);
  EXPECT_EQ(h.next_id, 151u);
  for (std::size_t i = 0; i < h.entries.size(); ++i) {
    // For example, i = 0 holds id 150 and i = 99 holds id 51.
    EXPECT_EQ(h.entries[i].id, 150 - i);
    EXPECT_EQ(h.entries[i].raw_text, "text " + std::to_string(150 - i));
  }
}

// save writes all 120 entries untrimmed, and only add_entry trims. The new entry, id 121, goes in
// front, and the newest 100 are ids 121 down to 22.
TEST_F(HistoryStore, LongerFileIsKeptWholeUntilTheNextAddition) {
  History h;
  for (std::uint64_t id = 120; id >= 1; --id) h.entries.push_back({id, "t", "r", std::nullopt, "m", 1.0f});
  h.next_id = 121;
  ASSERT_TRUE(history::save(h));
  EXPECT_EQ(history::load().entries.size(), 120u);
  ASSERT_TRUE(history::add_entry("neu", "Neu.", "base", 1.0f));
  auto after = history::load();
  ASSERT_EQ(after.entries.size(), 100u);
  EXPECT_EQ(after.entries.front().id, 121u);
  EXPECT_EQ(after.entries.front().cleaned_text, std::optional<std::string>("Neu."));
  EXPECT_EQ(after.entries.back().id, 22u);
}

TEST_F(HistoryStore, ClearStartsNumberingAgain) {
  ASSERT_TRUE(history::add_entry("a", std::nullopt, "base", 1.0f));
  ASSERT_TRUE(history::add_entry("b", std::nullopt, "base", 1.0f));
  // Saving an empty History puts next_id back to 1, so the next addition gets id 1 again.
  ASSERT_TRUE(history::save(History{}));
  EXPECT_EQ(read(file()), "{\n  \"entries\": [],\n  \"next_id\": 1\n}");
  ASSERT_TRUE(history::add_entry("c", std::nullopt, "base", 1.0f));
  EXPECT_EQ(history::load().entries.at(0).id, 1u);
}

TEST_F(HistoryStore, DeleteEntry) {
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(history::add_entry(t, std::nullopt, "base", 1.0f));
  const std::string before = read(file());
  // Deleting an id that is not present succeeds and leaves the file byte for byte unchanged.
  ASSERT_TRUE(history::delete_entry(99));
  EXPECT_EQ(read(file()), before);
  // Removing id 2 keeps the others in order and does not lower next_id, which stays at 4.
  ASSERT_TRUE(history::delete_entry(2));
  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].id, 3u);
  EXPECT_EQ(h.entries[1].id, 1u);
  EXPECT_EQ(h.next_id, 4u);
}

TEST_F(HistoryStore, ReaderRules) {
  const std::string entry = R"({"id":1,"timestamp":"t","raw_text":"r","cleaned_text":null,"model":"m","duration_secs":2})";
  auto wrap = [](const std::string& entries) { return R"({"entries":[)" + entries + R"(],"next_id":2})"; };
  struct Case { std::string text; bool ok; };
  // The reader accepts the object form with unknown members ignored, or the array form [entries,
  // next_id] with each entry a six-element array in field order. The id must be a non-negative
  // integer, duration_secs a number within float range, and next_id an integer up to the uint64
  // maximum. Only whitespace may follow the value.
  const Case cases[] = {
      {wrap(entry), true},
      {wrap(R"({"id":1,"timestamp":"t","raw_text":"r","model":"m","duration_secs":2.5})"), true},
      {wrap(R"({"x":{"y":1},"id":1,"timestamp":"t","raw_text":"r","model":"m","duration_secs":1e0})"), true},
      {R"({"extra":[1],"entries":[],"next_id":7})", true},
      {R"([[],1])", true},
      {R"([[[1,"t","r",null,"m",2.5]],2])", true},
      {R"([[[1,"t","r","c","m",2.5]],2])", true},
      {R"([[[1,"t","r","m",2.5]],2])", false},
      {R"([[[1,"t","r",null,"m",2.5,0]],2])", false},
      {R"([[],1,0])", false},
      {R"([[]])", false},
      {wrap(R"({"id":1,"timestamp":"t","raw_text":"r","cleaned_text":null,"duration_secs":2})"), false},
      {wrap(R"({"id":1,"timestamp":"t","raw_text":"r","cleaned_text":null,"model":"m"})"), false},
      {wrap(R"({"id":-1,"timestamp":"t","raw_text":"r","model":"m","duration_secs":2})"), false},
      {wrap(R"({"id":1.0,"timestamp":"t","raw_text":"r","model":"m","duration_secs":2})"), false},
      {wrap(R"({"id":1,"id":2,"timestamp":"t","raw_text":"r","model":"m","duration_secs":2})"), false},
      {wrap(R"({"id":1,"timestamp":"t","raw_text":"r","cleaned_text":5,"model":"m","duration_secs":2})"), false},
      {wrap(R"({"id":1,"timestamp":"t","raw_text":"r","model":"m","duration_secs":"2"})"), false},
      {wrap(R"({"id":1,"timestamp":"t","raw_text":"r","model":"m","duration_secs":1e39})"), false},
      {wrap(R"({"id":1,"timestamp":"t","raw_text":"r","model":"m","duration_secs":-3.5e38})"), false},
      {wrap(R"({"id":1,"timestamp":"t","raw_text":"r","model":"m","duration_secs":3.4e38})"), true},
      {R"({"entries":[],"next_id":"2"})", false},
      {R"({"next_id":2})", false},
      {R"({"entries":[]})", false},
      {R"({"entries":[],"next_id":18446744073709551615})", true},
      {R"({"entries":[],"next_id":18446744073709551616})", false},
      {wrap(entry) + " \n", true},
      {wrap(entry) + " x", false},
      {"7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(history::from_json_text(c.text).has_value(), c.ok) << c.text;

  auto h = history::from_json_text(wrap(entry)).value();
  // The integer 2 in the text is read as a duration of 2.0f.
  EXPECT_EQ(h.entries.at(0).duration_secs, 2.0f);
  EXPECT_EQ(h.next_id, 2u);
}

TEST_F(HistoryStore, FailedWriteLeavesTheUnreadableFileAtItsName) {
  // The truncated JSON is unreadable, so the test can tell whether save replaced or removed it.
  const std::string broken = "{\"entries\":[";
  write(file(), broken);
  // Fill the descriptor table so that the temporary file cannot be opened.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit is lowered so the dup loop below runs out of descriptors quickly. The hard
  // limit is kept so the saved limit can be restored.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (int fd; (fd = ::dup(0)) >= 0;) fds.push_back(fd);
  // With no free descriptor, save cannot open its temporary file and must report failure.
  auto saved_result = history::save(History{});
  // The descriptors and the limit are restored before any assertion can return early from the
  // test.
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(saved_result);
  // No temporary file may be left behind, only the original name.
  EXPECT_EQ(names_in(data / "murrelix"), std::vector<std::string>{"history.json"});
  EXPECT_EQ(read(file()), broken);
}

// `date`'s trimmed answer when it is a time stamp of the asked form, whatever its exit status;
// anything else, an answer without end among it, counts as a failed run: the clock's UTC time,
// and the file stays small.
TEST_F(HistoryStore, TimestampFromDate) {
  struct Case { std::string script; std::string expected; };  // empty expected: the UTC fallback
  // Leading and trailing whitespace, including the two Unicode spaces, is trimmed, and a non-zero
  // exit is ignored. A line with extra words, a bad digit, a date alone, an invalid byte, only
  // blank output or endless output from yes falls back to the clock.
  const Case cases[] = {
      {"printf '2026-12-14 09:05:07\\n'", "2026-12-14 09:05:07"},
      {"printf ' \\t 2026-12-14 09:05:07 \\r\\n'; exit 3", "2026-12-14 09:05:07"},
      {"printf '\\342\\200\\203 2026-12-14 09:05:07\\342\\200\\250'", "2026-12-14 09:05:07"},  // U+2003, U+2028
      {"printf ' \\t whatever it says \\r\\n'", ""},
      {"printf 'bad \\377 byte\\n'", ""},
      {"echo 2026-12-14", ""},
      {"echo '2026-12-14 09:05:07 Uhr'", ""},
      {"echo '2026-12-14 09:05:o7'", ""},
      {"exec /usr/bin/yes '2026-12-14 09:05:07'", ""},
      {"printf 'nope' >&2; exit 1", ""},
      {"printf '  \\n'", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case gets its own folder, and PATH is restored when the object ends at the close of
    // each iteration.
    PathWithOnly path(root / ("bin" + std::to_string(n++)), &c.script);
    // The history is emptied each round so that entries.at(0) is this round's entry.
    ASSERT_TRUE(history::save(History{}));
    // Memory is measured from here, so memory.rise() covers only the addition with this script's
    // output.
    murrelix::test::PeakMemory memory;
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(history::add_entry("x", std::nullopt, "base", 1.0f));
    auto stamp = history::load().entries.at(0).timestamp;
    if (c.expected.empty()) {
      EXPECT_TRUE(near_clock(stamp, before)) << stamp;
    } else {
      EXPECT_EQ(stamp, c.expected);
    }
    EXPECT_LT(fs::file_size(file()), 4096u);
    EXPECT_LT(memory.rise(), 32 * murrelix::test::kMiB);
  }
}

TEST_F(HistoryStore, WithoutDateTheUtcTimeIsUsed) {
  PathWithOnly path(root / "empty-bin", nullptr);
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(history::add_entry("x", std::nullopt, "base", 1.0f));
  auto stamp = history::load().entries.at(0).timestamp;
  EXPECT_TRUE(looks_like_timestamp(stamp)) << stamp;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // Without `date`, the stamp must be the clock's UTC second at the start or the second after it.
  EXPECT_TRUE(stamp == history::utc_timestamp(s) || stamp == history::utc_timestamp(s + 1)) << stamp;
}

TEST(HistoryClock, UtcTimestamps) {
  struct Case { std::int64_t secs; const char* text; };
  // The cases include a negative count, which gives the epoch, leap days in 2000 and 2024, and a
  // date just after February in 2100.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},          {-5, "1970-01-01 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},  {946684799, "1999-12-31 23:59:59"},
      {1797238507, "2026-12-14 08:55:07"}, {4107542400, "2100-03-01 00:00:00"},
      {68256000, "1972-03-01 00:00:00"},   {1709164800, "2024-02-29 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(history::utc_timestamp(c.secs), c.text) << c.secs;
}

TEST_F(HistoryStore, ConcurrentAdditionsLoseNothing) {
  PathWithOnly path(root / "bin", nullptr);
  constexpr int per_thread = 40;
  auto add = [](const char* who) {
    for (int i = 0; i < per_thread; ++i)
      ASSERT_TRUE(history::add_entry(std::string(who) + std::to_string(i), std::nullopt, "base", 1.0f));
  };
  std::thread a(add, "a"), b(add, "b");
  a.join();
  b.join();
  // Two threads of 40 give ids 1 to 80 with none trimmed. After id 1 is deleted, 79 distinct ids
  // remain and next_id is 81.
  ASSERT_TRUE(history::delete_entry(1));
  auto h = history::load();
  EXPECT_EQ(h.next_id, 2u * per_thread + 1);
  EXPECT_EQ(h.entries.size(), 2u * per_thread - 1);
  std::set<std::uint64_t> ids;
  for (const auto& e : h.entries) ids.insert(e.id);
  EXPECT_EQ(ids.size(), h.entries.size());
  EXPECT_FALSE(ids.contains(1));
}

TEST_F(HistoryStore, DurationBeyondFloatRangeIsStillWrittenAsANumber) {
  PathWithOnly path(root / "bin", nullptr);
  ASSERT_TRUE(history::add_entry("a", std::nullopt, "base", std::numeric_limits<float>::infinity()));
  ASSERT_TRUE(history::add_entry("b", std::nullopt, "base", std::numeric_limits<float>::quiet_NaN()));
  // Infinity and NaN must not be written as null.
  EXPECT_EQ(read(file()).find("\"duration_secs\": null"), std::string::npos) << read(file());
  auto h = history::load();
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.next_id, 3u);
  // entries[0] is the newest entry, "b" with NaN, which reads back as 0.0f. entries[1] is "a" with
  // infinity, which reads back as the float maximum.
  EXPECT_EQ(h.entries[0].duration_secs, 0.0f);
  EXPECT_EQ(h.entries[1].duration_secs, std::numeric_limits<float>::max());
}

TEST_F(HistoryStore, AdditionsFromTwoProcessesLoseNothing) {
  PathWithOnly path(root / "bin", nullptr);
  constexpr int per_process = 100;
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    // The child uses _exit so that no test framework or exit handlers run in it, and its status
    // reports any failed addition.
    if (child == 0) {
      for (int i = 0; i < per_process; ++i)
        if (!history::add_entry("x" + std::to_string(i), std::nullopt, "base", 1.0f)) ::_exit(1);
      ::_exit(0);
    }
    // A failed fork returns -1 and stops the test here.
    ASSERT_GT(child, 0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto h = history::load();
  // Both children's 200 additions are numbered, so next_id is 201, and only max_entries of them
  // are kept.
  EXPECT_EQ(h.next_id, 2u * per_process + 1);
  EXPECT_EQ(h.entries.size(), history::max_entries);
}

// A hung `date` is ended after the time limit; the entry gets the clock's time as when it fails.
TEST_F(HistoryStore, HungDateGivesTheUtcTime) {
  // The script records its own shell's pid and a background sleep's pid, then sleeps in the
  // foreground, so both processes must be ended for nothing to stay behind.
  const std::string script = "/bin/sleep 100000 & echo $$ $! > '" + (root / "pids").string() + "'; /bin/sleep 100000";
  PathWithOnly path(root / "bin", &script);
  murrelix::test::ShortToolLimit short_limit;
  auto before = std::chrono::system_clock::now();
  // answer_within yields an empty result when no answer came within 20 s, and otherwise the call's
  // result.
  auto added = murrelix::test::answer_within(std::chrono::seconds(20), [] {
    return history::add_entry("x", std::nullopt, "base", 1.0f).has_value();
  });
  std::vector<long> pids;
  {
    std::ifstream in(root / "pids");
    for (long pid; in >> pid;) pids.push_back(pid);
  }
  EXPECT_EQ(pids.size(), 2u);
  for (long pid : pids) {
    // Each recorded process must end within 5 s. One still running is killed so the test leaves
    // none behind.
    EXPECT_TRUE(murrelix::test::process_ends_within(pid, std::chrono::seconds(5))) << pid << " still runs";
    if (murrelix::test::process_runs(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_TRUE(added) << "no answer";
  ASSERT_TRUE(*added);
  auto stamp = history::load().entries.at(0).timestamp;
  EXPECT_TRUE(near_clock(stamp, before)) << stamp;
}

// Another process holding the lock: the operations of the main thread give up after a short
// wait, the dictation's addition after a longer one, each with the same text; the file stays.
TEST_F(HistoryStore, LockHeldElsewhereGivesAnErrorAfterABoundedWait) {
  PathWithOnly path(root / "bin", nullptr);
  ASSERT_TRUE(history::add_entry("bleibt", std::nullopt, "base", 1.0f));
  const std::string before = read(file());
  // A description of its own: it conflicts with the store's as another process's would.
  int fd = ::open((file().string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The exclusive flock on the same lock file makes every store operation below find the lock
  // taken.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string locked = "Der Verlauf wird gerade von einem anderen Vorgang verwendet. Bitte später erneut versuchen.";
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::function<std::expected<void, std::string>()> run;
    std::chrono::milliseconds bound;
  };
  // The main thread waits half a second, the dictation five; each bound leaves a busy machine
  // seconds to spare, and the main thread's stays below the dictation's wait.
  const Case cases[] = {
      {"save", [] { return history::save(History{}); }, 4000ms},
      {"delete_entry", [] { return history::delete_entry(1); }, 4000ms},
      {"add_entry", [] { return history::add_entry("neu", std::nullopt, "base", 1.0f); }, 30000ms},
  };
  // Each operation runs under answer_within. On no answer the loop stops, because the call is
  // still waiting.
  for (const auto& c : cases) {
    auto began = std::chrono::steady_clock::now();
    auto r = murrelix::test::answer_within(c.bound, c.run);
    EXPECT_TRUE(r) << c.what << " waited longer than " << c.bound.count() << " ms";
    if (!r) break;
    // The elapsed time must stay below the case's bound, and the error must be the same fixed text
    // for all three operations.
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.bound) << c.what;
    ASSERT_FALSE(*r) << c.what;
    EXPECT_EQ(r->error(), locked) << c.what;
  }
  ::close(fd);
  // The locked attempts left the file unchanged, and once the lock is released the operations work
  // again.
  EXPECT_EQ(read(file()), before);
  EXPECT_TRUE(history::delete_entry(1));
  EXPECT_TRUE(history::load().entries.empty());
}

// Dictated text is for its user alone: a new history file is 0600 whatever the umask allows.
TEST_F(HistoryStore, NewFileIsReadableByItsOwnerOnly) {
  PathWithOnly path(root / "bin", nullptr);
  // A umask of 022 would allow 0644, so getting 0600 shows the store sets the mode itself.
  mode_t old_mask = ::umask(022);
  auto added = history::add_entry("geheim", std::nullopt, "base", 1.0f);
  ::umask(old_mask);
  ASSERT_TRUE(added);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask 07777 also compares the setuid, setgid and sticky bits, which must all be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
