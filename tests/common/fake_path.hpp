#pragma once
// A folder of fake programs that replaces PATH for one test.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace murrelix::test_support {

class FakePath {
 public:
  FakePath()
      : dir_(std::filesystem::temp_directory_path() /
             ("murrelix-fakepath-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    std::filesystem::create_directories(dir_);
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakePath() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::path log() const { return dir_ / "calls.log"; }
  std::string calls() const {
    std::ifstream in(log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string old_;
};

}  // namespace murrelix::test_support
