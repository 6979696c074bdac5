#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "clipboard/clipboard.hpp"
#include "common/bounded.hpp"
#include "common/short_tool_limit.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using murrelix::clipboard::paste_text;

namespace {

// Fake paste tools first on PATH; each appends "<name> <args>" to a log file.
class Clipboard : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("murrelix-clip-" + std::to_string(::getpid()));
  fs::path calls = dir / "calls";
  std::string old_path = std::getenv("PATH");

  void SetUp() override {
    if (!std::getenv("MURRELIX_SESSION")) GTEST_SKIP() << "needs the desktop session";
    fs::create_directories(dir / "bin");
    setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  void tool(const std::string& name, int code, const std::string& stderr_text = "") {
    auto p = dir / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $* $(/usr/bin/date +%s%N)\" >> " << calls << "\nprintf '"
                     << stderr_text << "' >&2\nexit " << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.rfind(' ')));
    return out;
  }
  // Runs fn on a worker while this thread runs the GTK loop, as in the program.
  template <typename F>
  auto on_worker(F fn) {
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fut.get();
  }
  std::string read_clipboard() {
    return on_worker([] { return murrelix::support::run_process({"xclip", "-o", "-selection", "clipboard"})->out; });
  }
};

}  // namespace

TEST_F(Clipboard, EmptyTextRunsNothing) {
  tool("ydotool", 0);
  auto r = on_worker([] { return paste_text(""); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kein Text zum Einfügen");
  EXPECT_TRUE(recorded().empty());
}

// The records of the clipboard target, as "level message", while it lives (instead of stderr).
class ClipboardLog {
 public:
  ClipboardLog() {
    std::swap(log_->sinks(), sinks_);
    old_level_ = log_->level();
    log_->set_level(spdlog::level::debug);
  }
  ~ClipboardLog() {
    log_->set_level(old_level_);
    std::swap(log_->sinks(), sinks_);
  }
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& m : ring_->last_raw())
      out.push_back(std::string(spdlog::level::to_string_view(m.level).data()) + " " +
                    std::string(m.payload.data(), m.payload.size()));
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> log_ = murrelix::support::logger(murrelix::support::target::clipboard);
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  std::vector<spdlog::sink_ptr> sinks_{ring_};
  spdlog::level::level_enum old_level_;
};

TEST_F(Clipboard, ToolOrderAndArguments) {
  struct Case {
    int ydotool;  // -1: not installed
    int xdotool;
    std::vector<std::string> expected;
    std::vector<std::string> log;  // after the record of the clipboard write
    bool chord_sent;
  };
  const std::string y = "ydotool key 29:1 47:1 47:0 29:0", x = "xdotool key --clearmodifiers ctrl+v";
  const std::string missing = " nicht verfügbar: No such file or directory (os error 2)";
  const std::string y_failed = "debug ydotool fehlgeschlagen: [107, 97, 112, 117, 116, 116]";
  const std::string pasted = "info Text erfolgreich eingefügt";
  const std::string not_pasted = "warning Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage.";
  const Case cases[] = {
      {0, 0, {y}, {"debug Einfügen via ydotool erfolgreich", pasted}, true},
      {-1, 0, {x}, {"debug ydotool" + missing, "debug Einfügen via xdotool erfolgreich", pasted}, true},
      {1, 0, {y, x}, {y_failed, "debug Einfügen via xdotool erfolgreich", pasted}, true},
      {-1, -1, {}, {"debug ydotool" + missing, "debug xdotool" + missing, not_pasted}, false},
      {2, 3, {y, x}, {y_failed, "debug xdotool fehlgeschlagen: []", not_pasted}, false},
  };
  for (const auto& c : cases) {
    ClipboardLog log;
    fs::remove_all(dir / "bin");
    fs::create_directories(dir / "bin");
    fs::remove(calls);
    if (c.ydotool >= 0) tool("ydotool", c.ydotool, "kaputt");
    if (c.xdotool >= 0) tool("xdotool", c.xdotool);
    // Only the fakes may answer: the real xdotool must not be found.
    setenv("PATH", (dir / "bin").c_str(), 1);
    auto r = on_worker([] { return paste_text("Grüße äöü"); });
    setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
    ASSERT_TRUE(r) << "a failed paste is no error";
    EXPECT_EQ(*r, c.chord_sent);
    EXPECT_EQ(recorded(), c.expected);
    auto records = c.log;
    records.insert(records.begin(), "info Text in Zwischenablage kopiert (9 Zeichen)");
    EXPECT_EQ(log.records(), records);
    EXPECT_EQ(read_clipboard(), "Grüße äöü");
  }
}

TEST_F(Clipboard, ChordFollowsClipboardByFiftyMilliseconds) {
  tool("ydotool", 0);
  auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(on_worker([] { return paste_text("x"); }));
  std::ifstream in(calls);
  std::string line;
  std::getline(in, line);
  long long at = std::stoll(line.substr(line.rfind(' ') + 1));
  EXPECT_GE(at - before, 50'000'000);
}

TEST_F(Clipboard, WithoutAutoPasteOnlyCopies) {
  tool("ydotool", 0);
  tool("xdotool", 0);
  auto r = on_worker([] { return paste_text("nur kopiert", false); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "no chord was sent";
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(read_clipboard(), "nur kopiert");
}

// The real xdotool pastes into the focused window of the X server.
TEST_F(Clipboard, RealPasteReachesTheFocusedWindow) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool not installed";
  setenv("PATH", old_path.c_str(), 1);  // the real tools, no fakes
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!gtk_widget_has_focus(entry) && std::chrono::steady_clock::now() < deadline) {
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(entry);
    g_main_context_iteration(nullptr, FALSE);
  }
  ASSERT_TRUE(on_worker([] { return paste_text("eingefügt über Strg+V"); }));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::string(gtk_entry_get_text(GTK_ENTRY(entry))).empty() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "eingefügt über Strg+V");
  gtk_widget_destroy(window);
}

// Paste tools that hang, one of them after leaving a child on its output: the paste gives up on
// each within the time limit, the text stays on the clipboard, and no tool is left running.
TEST_F(Clipboard, HungToolsAreEndedAndTheTextStaysOnTheClipboard) {
  for (const char* name : {"ydotool", "xdotool"}) {
    auto p = dir / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nsleep 100000 &\necho $$ $! >> " << (dir / "pids") << "\nsleep 100000\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  ClipboardLog log;
  murrelix::test::ShortToolLimit short_limit;
  auto done = std::make_shared<std::promise<std::expected<bool, std::string>>>();
  auto result = done->get_future();
  std::thread([done] { done->set_value(paste_text("trotzdem da")); }).detach();
  auto began = std::chrono::steady_clock::now();
  const auto bound = 2 * murrelix::test::kShortToolLimit + std::chrono::seconds(10);
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() - began < bound)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<long> pids;
  {
    std::ifstream in(dir / "pids");
    for (long pid; in >> pid;) pids.push_back(pid);
  }
  for (long pid : pids) {
    EXPECT_TRUE(murrelix::test::process_ends_within(pid, std::chrono::seconds(5))) << pid << " still runs";
    if (murrelix::test::process_runs(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "no answer";
  auto pasted = result.get();
  ASSERT_TRUE(pasted) << "a failed paste is no error";
  EXPECT_FALSE(*pasted);
  EXPECT_EQ(pids.size(), 4u);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1], "debug ydotool fehlgeschlagen: ydotool hat nicht innerhalb von 2 Sekunden geantwortet und wurde beendet");
  EXPECT_EQ(records[2], "debug xdotool fehlgeschlagen: xdotool hat nicht innerhalb von 2 Sekunden geantwortet und wurde beendet");
  EXPECT_EQ(records[3], "warning Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage.");
  EXPECT_EQ(read_clipboard(), "trotzdem da");
}

TEST(ClipboardFormat, ByteList) {
  EXPECT_EQ(murrelix::clipboard::byte_list("hi"), "[104, 105]");
  EXPECT_EQ(murrelix::clipboard::byte_list(""), "[]");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("MURRELIX_SESSION")) gtk_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
