#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace murrelix::test {

// A temporary folder put first on PATH (or alone on it); restored afterwards.
class FakePath {
 public:
  explicit FakePath(bool alone = false) {
    char tmpl[] = "/tmp/murrelix-path-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    std::string path = alone ? dir_.string() : dir_.string() + ":" + old_;
    setenv("PATH", path.c_str(), 1);
  }
  ~FakePath() {
    setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void add_script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_;
};

}  // namespace murrelix::test
