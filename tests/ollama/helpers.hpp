#pragma once
// Shared bits of the ollama suites: captured log records, fake programs on PATH, a dead port.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/fake_path.hpp"
#include "common/http_stub.hpp"
#include "support/log.hpp"

namespace ollama_test {

struct Record {
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Records of the ollama target from info up, for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() : logger_(murrelix::support::logger(murrelix::support::target::ollama)) {
    sink_ = std::make_shared<CaptureSink>();
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::info);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  std::vector<Record> take() { return sink_->take(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum old_level_;
};

using FakePath = murrelix::test::FakePath;

// A loopback address where nothing listens (a stub's port right after it stopped).
inline std::string dead_base_url() {
  murrelix::test::HttpStub stub;
  std::string url = stub.base_url();
  stub.stop();
  return url;
}

}  // namespace ollama_test
