/*
 * Gives each test its own temporary folder, with the XDG configuration and data variables pointing
 * inside it, plus small file helpers and a capture of one logger's records. SetUp must run before
 * the helpers are used on the fixture's paths. TargetLog adds its sink in the constructor and
 * removes it in the destructor.
 */
#include "store_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/log.hpp"

namespace fs = std::filesystem;

void StoreTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "murrelix-stores-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer, and
  // afterwards it holds the created path. On failure, the ASSERT returns from SetUp before any
  // variable is set.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root = tmpl;
  config = root / "config";
  data = root / "data";
  // Only the variables are set here; neither folder is created. The stores' files land under root,
  // at the paths the tests build from config and data.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
}

void StoreTest::TearDown() {
  std::error_code ec;
  // The error_code overload keeps TearDown from throwing when the folder is already gone.
  fs::remove_all(root, ec);
}

void StoreTest::write(const fs::path& path, const std::string& text) {
  // Missing parent folders are created, and an existing file is truncated.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string StoreTest::read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> StoreTest::names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The ring buffer keeps only the newest 64 formatted records; older ones are dropped.
TargetLog::TargetLog(std::string_view target) : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
  setenv("MURRELIX_LOG", "info", 1);
  murrelix::support::init_logging();
  log_ = murrelix::support::logger(target);
  // With "%v", only the message text is kept, without time or level.
  sink_->set_pattern("%v");
  log_->sinks().push_back(sink_);
}

TargetLog::~TargetLog() {
  // This removes the last sink, which is the one added in the constructor only if no other sink
  // was pushed later, so overlapping TargetLogs must end in reverse order.
  log_->sinks().pop_back();
  unsetenv("MURRELIX_LOG");
  murrelix::support::init_logging();
}

std::vector<std::string> TargetLog::lines() const {
  auto out = sink_->last_formatted();
  for (auto& l : out)
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  return out;
}
