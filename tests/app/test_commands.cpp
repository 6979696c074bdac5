#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/program.hpp"
#include "common/fake_path.hpp"
#include "common/http_stub.hpp"
#include "failing_alloc.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace fs = std::filesystem;
using namespace murrelix;
using support::Json;

namespace {

class FakeShortcuts : public app::ShortcutRegistry {
 public:
  std::vector<std::string> calls;
  bool fail_register = false;
  std::expected<void, std::string> register_shortcut(const shell::Shortcut& s) override {
    calls.push_back("register " + s.text());
    if (fail_register) return std::unexpected("belegt");
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(const shell::Shortcut& s) override {
    calls.push_back("unregister " + s.text());
    return {};
  }
};

FakeShortcuts& install_fake_shortcuts(app::Program& program) {
  auto fake = std::make_unique<FakeShortcuts>();
  auto& installed = *fake;
  program.shortcuts = std::move(fake);
  return installed;
}

struct Reply {
  std::optional<Json> value;
  std::optional<std::string> error;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("murrelix-commands-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(home_ / "config" / "murrelix", fs::perms::owner_all, ec);
    fs::remove_all(home_, ec);
  }

  // Dispatches one call and returns its answer (main commands answer at once).
  std::optional<Reply> call(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<Reply>();
    shell::Call c;
    c.name = name;
    c.args = std::move(args);
    c.window_label = "main";
    c.resolve = [reply](Json v) { reply->value = std::move(v); };
    c.reject = [reply](std::string e) { reply->error = std::move(e); };
    if (!app::dispatch(program_, c)) return std::nullopt;
    return *reply;
  }

  // Dispatches one call whose answer may come later, from a task.
  std::future<Reply> call_later(const std::string& name, Json args = Json::object()) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto future = done->get_future();
    shell::Call c;
    c.name = name;
    c.args = std::move(args);
    c.window_label = "main";
    c.resolve = [done](Json v) { done->set_value(Reply{std::move(v), std::nullopt}); };
    c.reject = [done](std::string e) { done->set_value(Reply{std::nullopt, std::move(e)}); };
    EXPECT_TRUE(app::dispatch(program_, c)) << name;
    return future;
  }

  fs::path settings_file() const { return home_ / "config" / "murrelix" / "settings.json"; }

  fs::path home_;
  app::Program program_{settings::AppSettings{}};  // without a shell
  app::AppState& state_ = program_.state;
  FakeShortcuts& shortcuts_ = install_fake_shortcuts(program_);
};

}  // namespace

TEST_F(Commands, TableNamesAreExact) {
  for (const char* name : {"Get_settings", "GET_SETTINGS", "get_settings ", "get-settings", "getSettings",
                           "plugin:event|listen", "", "no_such_command"})
    EXPECT_FALSE(call(name)) << name;
  auto names = app::command_names();
  for (const char* name : {"get_settings", "save_settings", "get_dictionary", "save_dictionary", "get_history",
                           "delete_history_entry", "clear_history", "get_stats", "is_recording", "list_monitors",
                           "get_platform", "detect_system_theme"})
    EXPECT_NE(std::ranges::find(names, std::string_view(name)), names.end()) << name;
}

TEST_F(Commands, TaskCommandsAnswerFromTheirTask) {
  auto names = app::command_names();
  if (std::ranges::find(names, std::string_view("check_ollama_status")) == names.end())
    GTEST_SKIP() << "language-model commands not built in";
  state_.ollama_base_url = "http://127.0.0.1:1";  // nothing listens there
  auto run = [&](const std::string& name, Json args) {
    auto future = call_later(name, std::move(args));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return future.get();
  };
  auto status = run("check_ollama_status", Json::object());
  ASSERT_TRUE(status.value);
  EXPECT_FALSE((*status.value)["running"].get<bool>());
  auto missing = run("pull_ollama_model", Json::object());
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->find("pull_ollama_model"), std::string::npos);
  EXPECT_NE(missing.error->find("modelName"), std::string::npos);
}

TEST_F(Commands, GlueReplies) {
  auto r = call("get_settings");
  ASSERT_TRUE(r && r->value);
  EXPECT_EQ(support::to_compact(*r->value),
            R"({"model":"base","language":"de","hotkey":"ctrl+space","ui_language":"de","theme":"system",)"
            R"("max_duration_secs":300,"auto_paste":true,"ollama_enabled":false,"ollama_model":"llama3.2",)"
            R"("tone_filter":false,"audio_device":"","overlay_monitor":-1})");
  EXPECT_EQ(support::to_compact(*call("get_platform")->value), R"("linux")");
  EXPECT_EQ(support::to_compact(*call("is_recording")->value), "false");
  EXPECT_EQ(support::to_compact(*call("list_monitors")->value), "[]");
  EXPECT_EQ(support::to_compact(*call("get_history")->value), R"({"entries":[],"next_id":1})");
  EXPECT_EQ(support::to_compact(*call("get_dictionary")->value), R"({"words":[]})");

  auto saved = call("save_dictionary", Json::parse(R"({"dict":{"words":["Murrelix","Köln"]}})"));
  ASSERT_TRUE(saved && saved->value);
  EXPECT_TRUE(saved->value->is_null());
  EXPECT_EQ(support::to_compact(*call("get_dictionary")->value), R"({"words":["Murrelix","Köln"]})");

  EXPECT_TRUE(call("delete_history_entry", Json::parse(R"({"id":42})"))->value->is_null());
  EXPECT_TRUE(call("clear_history")->value->is_null());
}

TEST_F(Commands, ArgumentErrorsNameCommandAndKey) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  const Case cases[] = {
      {"save_settings", "{}", "newSettings"},
      {"save_settings", R"({"newSettings":{"max_duration_secs":"lang"}})", "newSettings"},
      {"save_settings", R"({"new_settings":{}})", "newSettings"},
      {"save_dictionary", "{}", "dict"},
      {"save_dictionary", R"({"dict":{"words":"a"}})", "dict"},
      {"delete_history_entry", "{}", "id"},
      {"delete_history_entry", R"({"id":-1})", "id"},
      {"delete_history_entry", R"({"id":"1"})", "id"},
      {"delete_history_entry", R"({"id":1.5})", "id"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, Json::parse(c.args));
    ASSERT_TRUE(r) << c.command;
    ASSERT_TRUE(r->error) << c.command << " " << c.args;
    EXPECT_FALSE(r->value);
    EXPECT_NE(r->error->find(c.command), std::string::npos) << *r->error;
    EXPECT_NE(r->error->find(c.key), std::string::npos) << *r->error;
  }
  // The body did not run: nothing was written.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(state_.settings_copy(), settings::AppSettings{});
}

TEST_F(Commands, SaveSettingsMovesShortcutOnlyWhenTextChanges) {
  struct Case {
    const char* before;
    const char* after;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"ctrl+space", "ctrl+space", {}},
      {"ctrl+space", "ctrl+alt+d", {"unregister ctrl+space", "register ctrl+alt+d"}},
      {"ctrl+space", "Ctrl+Space", {"unregister ctrl+space", "register ctrl+space"}},
      {"ctrl+space", "", {"unregister ctrl+space"}},
      {"ctrl+space", "hyper+nothing", {"unregister ctrl+space"}},
      // The start-up fallback for a text that does not parse is released too.
      {"not a key", "ctrl+alt+d", {"unregister ctrl+alt+r", "register ctrl+alt+d"}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(state_.settings_mutex);
      state_.current_settings.hotkey = c.before;
    }
    ASSERT_TRUE(shortcuts_.bind_configured(c.before));
    shortcuts_.calls.clear();
    auto args = Json::object();
    args["newSettings"] = Json::object({{"hotkey", c.after}, {"model", "small"}});
    auto r = call("save_settings", args);
    ASSERT_TRUE(r && r->value) << c.after;
    EXPECT_TRUE(r->value->is_null());
    EXPECT_EQ(shortcuts_.calls, c.calls) << c.before << " -> " << c.after;
    auto now = state_.settings_copy();
    EXPECT_EQ(now.hotkey, c.after);
    EXPECT_EQ(now.model, "small");
    EXPECT_EQ(now.language, "de");  // absent keys take their defaults
  }
  auto file = settings::load_from_disk();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->hotkey, "ctrl+alt+d");
}

TEST_F(Commands, EmptyNewSettingsStoresDefaults) {
  {
    std::lock_guard lock(state_.settings_mutex);
    state_.current_settings.hotkey = "ctrl+alt+d";
    state_.current_settings.theme = "dark";
  }
  ASSERT_TRUE(shortcuts_.bind_configured("ctrl+alt+d"));
  shortcuts_.calls.clear();
  auto r = call("save_settings", Json::parse(R"({"newSettings":{}})"));
  ASSERT_TRUE(r && r->value);
  EXPECT_EQ(state_.settings_copy(), settings::AppSettings{});
  EXPECT_EQ(shortcuts_.calls, (std::vector<std::string>{"unregister ctrl+alt+d", "register ctrl+space"}));
}

TEST_F(Commands, FailedRegistrationStillAnswersNull) {
  shortcuts_.fail_register = true;
  auto r = call("save_settings", Json::parse(R"({"newSettings":{"hotkey":"ctrl+alt+k"}})"));
  ASSERT_TRUE(r && r->value);
  EXPECT_EQ(state_.settings_copy().hotkey, "ctrl+alt+k");
}

TEST_F(Commands, FailedWriteKeepsNewSettingsInMemoryAndShortcutAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  ASSERT_TRUE(call("save_settings", Json::parse(R"({"newSettings":{"theme":"light"}})"))->value);
  shortcuts_.calls.clear();
  fs::permissions(home_ / "config" / "murrelix", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = call("save_settings", Json::parse(R"({"newSettings":{"theme":"dark","hotkey":"ctrl+alt+d"}})"));
  ASSERT_TRUE(r && r->error);
  EXPECT_NE(r->error->find("Permission denied"), std::string::npos) << *r->error;
  EXPECT_EQ(state_.settings_copy().theme, "dark");
  EXPECT_TRUE(shortcuts_.calls.empty());
  EXPECT_EQ(settings::load_from_disk()->theme, "light");
}

TEST_F(Commands, FailedWriteWhenFolderIsAFile) {
  // Works for root too: the settings folder cannot be created where a file stands.
  fs::create_directories(home_ / "config");
  std::ofstream(home_ / "config" / "murrelix") << "x";
  auto r = call("save_settings", Json::parse(R"({"newSettings":{"theme":"dark","hotkey":"ctrl+alt+d"}})"));
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(state_.settings_copy().theme, "dark");
  EXPECT_TRUE(shortcuts_.calls.empty());
  fs::remove(home_ / "config" / "murrelix");
}

TEST_F(Commands, SaveAfterAFailedWriteMovesTheShortcut) {
  // The failed save left the new text in memory; the next save still has to grab it.
  ASSERT_TRUE(shortcuts_.bind_configured("ctrl+space"));
  fs::create_directories(home_ / "config");
  std::ofstream(home_ / "config" / "murrelix") << "x";
  ASSERT_TRUE(call("save_settings", Json::parse(R"({"newSettings":{"hotkey":"ctrl+alt+d"}})"))->error);
  fs::remove(home_ / "config" / "murrelix");
  shortcuts_.calls.clear();
  auto r = call("save_settings", Json::parse(R"({"newSettings":{"hotkey":"ctrl+alt+d"}})"));
  ASSERT_TRUE(r && r->value);
  EXPECT_EQ(shortcuts_.calls, (std::vector<std::string>{"unregister ctrl+space", "register ctrl+alt+d"}));
  // Once in force, the same text again touches nothing.
  shortcuts_.calls.clear();
  ASSERT_TRUE(call("save_settings", Json::parse(R"({"newSettings":{"hotkey":"ctrl+alt+d"}})"))->value);
  EXPECT_TRUE(shortcuts_.calls.empty());
}

TEST_F(Commands, ShortcutThatCouldNotBeGrabbedIsNotReleased) {
  shortcuts_.fail_register = true;
  EXPECT_FALSE(shortcuts_.bind_configured("ctrl+space"));
  shortcuts_.fail_register = false;
  shortcuts_.calls.clear();
  ASSERT_TRUE(call("save_settings", Json::parse(R"({"newSettings":{"hotkey":"ctrl+alt+d"}})"))->value);
  EXPECT_EQ(shortcuts_.calls, (std::vector<std::string>{"register ctrl+alt+d"}));
}

// The page asks for these while it starts; the child processes they wait for must not hold up
// the event loop, which then could not draw the page.
TEST_F(Commands, CommandsWaitingForChildProcessesLeaveTheDispatcherAtOnce) {
  murrelix::test::FakePath path;
  fs::path release = home_ / "release";
  // Each fake waits until the test releases it (at most 5 s), then answers.
  auto fake = [&](const char* name, const char* answer) {
    path.add_script(name, "i=0\nwhile [ ! -e '" + release.string() +
                              "' ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done\n" + answer);
  };
  fake("gsettings", "echo \"'Adwaita-dark'\"");
  fake("date", "echo 2026-12-16");
  fake("pactl", "exit 1");

  std::vector<std::string> commands{"detect_system_theme", "get_stats"};
  auto names = app::command_names();
  if (std::ranges::find(names, std::string_view("list_audio_devices")) != names.end())
    commands.emplace_back("list_audio_devices");
  std::vector<std::future<Reply>> replies;
  for (const auto& name : commands) {
    replies.push_back(call_later(name));
    EXPECT_EQ(replies.back().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << name << " answered before the dispatcher returned";
  }
  std::ofstream(release) << "";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The device listing may open every capture device there is: slow on a busy machine.
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(120)), std::future_status::ready) << commands[i];
    auto reply = replies[i].get();
    EXPECT_TRUE(reply.value) << commands[i];
  }
}

// The theme is read once as the program starts; the page's first question takes that reading
// instead of waiting for gsettings again, and every later question reads the desktop afresh.
TEST_F(Commands, FirstThemeQuestionTakesTheReadingMadeAtStart) {
  murrelix::test::FakePath path;
  fs::path log = home_ / "gsettings.log", theme = home_ / "theme";
  // Logs each run once it has answered.
  path.add_script("gsettings", "cat '" + theme.string() + "'\necho run >> '" + log.string() + "'");
  auto answer = [&](const char* name) { std::ofstream(theme) << "'" << name << "'\n"; };
  answer("Adwaita-dark");
  state_.early_theme.start();
  auto runs = [&] {
    std::ifstream in(log);
    return std::ranges::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runs() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  answer("Adwaita");

  auto first = call_later("detect_system_theme");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get().value, Json("dark"));
  EXPECT_EQ(runs(), 1);

  auto second = call_later("detect_system_theme");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get().value, Json("light"));
  EXPECT_EQ(runs(), 3);  // both schemas, since the GNOME theme is no longer dark
}

// Out of memory inside a command, on the main thread and in a task: each call is answered with
// the error, and the commands work again once memory is there.
TEST_F(Commands, ACommandThatThrowsAnswersWithTheError) {
  fs::create_directories(home_ / "data" / "murrelix");
  std::ofstream(home_ / "data" / "murrelix" / "history.json") << std::string(8 << 20, ' ');
  test::fail_allocations_above(4 << 20);  // the history read grows beyond this
  auto main_reply = call("get_history");
  auto task_reply = call_later("get_stats");
  bool answered = task_reply.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  test::fail_allocations_above(0);
  ASSERT_TRUE(main_reply);
  EXPECT_EQ(main_reply->error, std::optional<std::string>("Befehl get_history mit Fehler abgebrochen: std::bad_alloc"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(task_reply.get().error, std::optional<std::string>("Befehl get_stats mit Fehler abgebrochen: std::bad_alloc"));

  EXPECT_EQ(support::to_compact(*call("get_history")->value), R"({"entries":[],"next_id":1})");
  auto again = call_later("get_stats");
  ASSERT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(again.get().value);
}

// Pulls that a silent server holds fill a lane of their own; the questions the page waits for
// are answered meanwhile, and a speech-model download starts at once (here one whose model is
// present, so it answers as soon as it runs).
TEST_F(Commands, QuestionsAndDownloadsAreAnsweredWhilePullsHang) {
  auto names = app::command_names();
  if (std::ranges::find(names, std::string_view("pull_ollama_model")) == names.end())
    GTEST_SKIP() << "language-model commands not built in";
  murrelix::test::HttpStub stub([](const murrelix::test::HttpRequest&, murrelix::test::HttpResponse& res) {
    res.pause(120000);
  });
  state_.ollama_base_url = stub.base_url();
  std::vector<std::future<Reply>> pulls;
  // The pulls read the state this test owns: each must have answered before the test ends.
  struct Settle {
    murrelix::test::HttpStub& stub;
    std::vector<std::future<Reply>>& pulls;
    ~Settle() {
      stub.stop();
      for (auto& pull : pulls) EXPECT_EQ(pull.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
  } settle{stub, pulls};
  for (int i = 0; i < 20; ++i) pulls.push_back(call_later("pull_ollama_model", Json::parse(R"({"modelName":"llama3.2"})")));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stub.connection_count() < support::kMaxPullWorkers && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(stub.connection_count(), support::kMaxPullWorkers) << "the pulls did not start";

  const fs::path model = home_ / "data" / "murrelix" / "models" / "ggml-tiny.bin";
  fs::create_directories(model.parent_path());
  std::ofstream(model) << "present";
  auto download = call_later("download_model", Json::parse(R"({"modelName":"tiny"})"));
  auto stats = call_later("get_stats");
  auto status = call_later("check_ollama_status");
  // The stub holds each pull for two minutes: an answer within one did not queue behind them.
  ASSERT_EQ(download.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the download waited";
  auto downloaded = download.get();
  ASSERT_TRUE(downloaded.value) << downloaded.error.value_or("");
  EXPECT_TRUE(downloaded.value->is_null());
  ASSERT_EQ(stats.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "get_stats queued behind the pulls";
  EXPECT_TRUE(stats.get().value);
  ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "check_ollama_status queued behind the pulls";
  auto reply = status.get();
  ASSERT_TRUE(reply.value);
  EXPECT_FALSE((*reply.value)["running"].get<bool>());
  for (auto& pull : pulls) EXPECT_EQ(pull.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}
