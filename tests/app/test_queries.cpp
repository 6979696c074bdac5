#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/queries.hpp"
#include "common/bounded.hpp"
#include "common/peak_memory.hpp"
#include "common/short_tool_limit.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/json.hpp"

namespace fs = std::filesystem;
using namespace murrelix;

namespace {

// A folder of fake programs that replaces PATH for one test.
class FakePath {
 public:
  FakePath() : dir_(fs::temp_directory_path() / ("murrelix-fakepath-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(counter_++))) {
    fs::create_directories(dir_);
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakePath() {
    ::setenv("PATH", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path log() const { return dir_ / "calls.log"; }
  std::string calls() const {
    std::ifstream in(log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string old_;
};

}  // namespace

TEST(SystemTheme, GtkThemeNames) {
  struct Case {
    const char* gnome;
    const char* cinnamon;
    const char* expected;
    const char* calls;
  };
  const Case cases[] = {
      {"'Adwaita-dark'", "'Mint-Y'", "dark", "org.gnome.desktop.interface\n"},
      {"'Yaru-DARK'", "", "dark", "org.gnome.desktop.interface\n"},
      {"'Darkling'", "", "dark", "org.gnome.desktop.interface\n"},
      {"'Nordic-DAR\u212A'", "", "dark", "org.gnome.desktop.interface\n"},
      {"'Adwaita'", "'Mint-Y-Dark'", "dark", "org.gnome.desktop.interface\norg.cinnamon.desktop.interface\n"},
      {"'Adwaita'", "'Mint-Y'", "light", "org.gnome.desktop.interface\norg.cinnamon.desktop.interface\n"},
  };
  for (const auto& c : cases) {
    FakePath path;
    path.script("gsettings", "echo \"$2\" >> '" + path.log().string() + "'\n" +
                                 "[ \"$1 $3\" = 'get gtk-theme' ] || exit 3\n" +
                                 "case \"$2\" in org.gnome.*) echo \"" + c.gnome + "\";; *) echo \"" + c.cinnamon +
                                 "\";; esac");
    EXPECT_EQ(app::detect_system_theme(), c.expected) << c.gnome;
    EXPECT_EQ(path.calls(), c.calls) << c.gnome;
  }
}

TEST(SystemTheme, MissingOrFailingGsettingsIsLight) {
  {
    FakePath none;
    EXPECT_EQ(app::detect_system_theme(), "light");
  }
  FakePath failing;
  failing.script("gsettings", "echo 'No such schema' >&2; exit 1");
  EXPECT_EQ(app::detect_system_theme(), "light");
}

TEST(Monitors, InfoRecords) {
  shell::Monitor a;
  a.name = "HDMI-1", a.width = 1920, a.height = 1080;
  shell::Monitor b;
  b.x = -1280, b.y = 20, b.width = 1280, b.height = 1024, b.scale = 2;
  const shell::Monitor list[] = {a, b};
  EXPECT_EQ(support::to_compact(app::monitor_infos(list)),
            R"([{"height":1080,"id":0,"name":"HDMI-1","width":1920,"x":0,"y":0},)"
            R"({"height":1024,"id":1,"name":"Monitor 2","width":1280,"x":-1280,"y":20}])");
  EXPECT_EQ(support::to_compact(app::monitor_infos({})), "[]");
}

TEST(Stats, WordsAndDurations) {
  EXPECT_EQ(app::count_words(" eins\tzwei\ndrei "), 3u);
  EXPECT_EQ(app::count_words(""), 0u);
  EXPECT_EQ(app::count_words("a\u00A0b\u3000c\u2009d"), 4u);
  EXPECT_EQ(app::count_words("Grüße aus Köln"), 3u);

  history::History h;
  h.entries.push_back({2, "2026-12-14 09:00:00", "ignored raw words", std::string(""), "base", 0.1f});
  h.entries.push_back({1, "2026-12-13 23:59:59", " eins\tzwei\ndrei ", std::nullopt, "base", 0.0f});
  EXPECT_EQ(support::to_compact(app::compute_stats(h, "2026-12-14")),
            R"({"today_recordings":1,"total_duration_secs":0.10000000149011612,"total_recordings":2,"total_words":3})");
  EXPECT_EQ(support::to_compact(app::compute_stats({}, "2026-12-14")),
            R"({"today_recordings":0,"total_duration_secs":0.0,"total_recordings":0,"total_words":0})");
}

// `date`'s answer when it is a date; the clock's UTC date when `date` is missing or prints
// anything else, without end among it.
TEST(Stats, TodayFromDateOrClock) {
  {
    FakePath path;
    path.script("date", "[ \"$1\" = '+%Y-%m-%d' ] || exit 3\necho ' 2026-12-14 '");
    EXPECT_EQ(app::today_date(), "2026-12-14");
  }
  const std::optional<std::string> outputs[] = {
      std::nullopt,  // no `date`
      "echo '   '",
      "echo heute",
      "echo '2026-12-14 09:05:07'",
      "echo 2026-12-1x",
      "exec /usr/bin/yes 2026-12-14",
  };
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.value_or("no date"));
    FakePath path;
    if (output) path.script("date", *output);
    test::PeakMemory memory;
    auto before = std::chrono::system_clock::now();
    auto today = app::today_date();
    auto after = std::chrono::system_clock::now();
    auto utc_today = [](auto when) {
      return history::utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count())
          .substr(0, 10);
    };
    EXPECT_TRUE(today == utc_today(before) || today == utc_today(after)) << today;
    EXPECT_LT(memory.rise(), 32 * test::kMiB);
  }
}

// A hung gsettings or date is ended after the time limit, and the query answers as when the
// tool fails: "light", and today's date from the clock.
TEST(HungTools, QueriesAnswerWithTheirFallbacks) {
  using namespace std::chrono_literals;
  test::ShortToolLimit short_limit;
  const auto limit = test::kShortToolLimit;
  const std::string hang = "/bin/sleep 100000 &\necho $$ $! >> '%s'\n/bin/sleep 100000";
  FakePath path;
  auto pids_file = path.log();
  auto fake = [&](const char* name) {
    std::string body = hang;
    body.replace(body.find("%s"), 2, pids_file.string());
    path.script(name, body);
  };
  fake("gsettings");
  fake("date");
  auto theme = test::answer_within(2 * limit + 10s, [] { return app::detect_system_theme(); });
  auto today = test::answer_within(limit + 10s, [] { return app::today_date(); });
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<long> pids;
  {
    std::ifstream in(pids_file);
    for (long pid; in >> pid;) pids.push_back(pid);
  }
  for (long pid : pids) {
    EXPECT_TRUE(test::process_ends_within(pid, 5s)) << pid << " still runs";
    if (test::process_runs(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_TRUE(theme) << "detect_system_theme gave no answer";
  EXPECT_EQ(*theme, "light");
  ASSERT_TRUE(today) << "today_date gave no answer";
  EXPECT_TRUE(*today == history::utc_timestamp(secs).substr(0, 10) ||
              *today == history::utc_timestamp(secs - 20).substr(0, 10))
      << *today;
  EXPECT_EQ(pids.size(), 6u);  // both gsettings runs and the date run, each with its child
}

TEST(Stats, GetStatsReadsTheHistoryFile) {
  auto home = fs::temp_directory_path() / ("murrelix-stats-" + std::to_string(::getpid()));
  fs::create_directories(home / "murrelix");
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  FakePath path;
  path.script("date", "echo 2026-12-14");
  std::ofstream(home / "murrelix" / "history.json")
      << R"({"entries":[{"id":1,"timestamp":"2026-12-14 08:00:00","raw_text":"hallo welt","cleaned_text":null,"model":"base","duration_secs":2.5}],"next_id":2})";
  EXPECT_EQ(support::to_compact(app::get_stats()),
            R"({"today_recordings":1,"total_duration_secs":2.5,"total_recordings":1,"total_words":2})");
  std::ofstream(home / "murrelix" / "history.json") << "not json";
  EXPECT_EQ(support::to_compact(app::get_stats()),
            R"({"today_recordings":0,"total_duration_secs":0.0,"total_recordings":0,"total_words":0})");
  fs::remove_all(home);
}
