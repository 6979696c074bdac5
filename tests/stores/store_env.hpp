#pragma once
// A private configuration and data folder per test, and helpers for the files in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path root;
  std::filesystem::path config;  // XDG_CONFIG_HOME
  std::filesystem::path data;    // XDG_DATA_HOME

  void SetUp() override;
  void TearDown() override;

  static void write(const std::filesystem::path& path, const std::string& text);
  static std::string read(const std::filesystem::path& path);
  // Names in a folder, sorted.
  static std::vector<std::string> names_in(const std::filesystem::path& dir);
};

// Collects the records of one log target while alive, at level info and above.
class TargetLog {
 public:
  explicit TargetLog(std::string_view target);
  ~TargetLog();
  TargetLog(const TargetLog&) = delete;
  TargetLog& operator=(const TargetLog&) = delete;
  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> log_;
};
