#pragma once
// The hostile JSON texts of tests/fixtures/json-corpus, filled in with one reader's record, and
// the large ones generated here: nesting of 127, 128 and 200,000 levels, 200,000 keys, a 10 MB
// string.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/bounded.hpp"

namespace murrelix::test {

struct CorpusCase {
  std::string name;
  std::string text;
  bool valid;
};

// `members`: the members of a valid record of the reader, e.g. "\"words\":[\"a\"]".
inline std::vector<CorpusCase> json_corpus(const std::string& members) {
  namespace fs = std::filesystem;
  auto fill = [&](std::string text) {
    static const std::string mark = "@RECORD@";
    if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), members);
    return text;
  };
  std::vector<CorpusCase> cases;
  std::vector<fs::path> files(fs::directory_iterator(MURRELIX_SOURCE_DIR "/tests/fixtures/json-corpus"), fs::directory_iterator{});
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string name = file.filename().string();
    if (file.extension() != ".json") continue;
    std::ifstream in(file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    cases.push_back({name, fill(text), name.starts_with("valid-")});
  }
  // The record object is the first level of nesting.
  auto nested = [&](std::size_t levels) {
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "," + members + "}";
  };
  cases.push_back({"nesting of 127 levels", nested(127), true});
  cases.push_back({"nesting of 128 levels", nested(128), true});
  cases.push_back({"nesting of 129 levels", nested(129), false});
  cases.push_back({"nesting of 200,000 levels", nested(200000), false});
  std::string objects = "{\"x\":";
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  cases.push_back({"200,000 nested objects", objects + "1" + std::string(200000, '}') + "," + members + "}", false});
  std::string keys = "{";
  for (int i = 0; i < 200000; ++i) keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  cases.push_back({"200,000 keys", keys + members + "}", true});
  cases.push_back({"200,000 keys, the last repeated", keys + "\"k199999\":0," + members + "}", false});
  cases.push_back({"10 MB string", "{\"x\":\"" + std::string(10 << 20, 's') + "\"," + members + "}", true});
  return cases;
}

// Runs `outcome` (true: read as valid) on each case and checks it, each within a second of CPU
// time, stretched in a sanitizer build (the better of two runs when the first is slower, as
// other work may share the core).
inline void check_json_corpus(const std::vector<CorpusCase>& cases,
                              const std::function<bool(const std::string&)>& outcome) {
  const auto bound = std::chrono::seconds(1) * kSanitizerSlowdown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto took = std::chrono::nanoseconds::max();
    for (int run = 0; run < 2 && took >= bound; ++run) {
      auto started = thread_cpu_time();
      EXPECT_EQ(outcome(c.text), c.valid);
      took = std::min(took, thread_cpu_time() - started);
    }
    EXPECT_LT(took, bound);
  }
}

}  // namespace murrelix::test
