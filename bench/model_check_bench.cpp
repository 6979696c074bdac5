// Times transcribe::check_model_file on one model file. Prints one JSON line: the file's size,
// the first run's milliseconds and the median of the further runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include "support/json.hpp"
#include "transcribe/transcribe.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s model.bin [runs]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const int runs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = murrelix::transcribe::check_model_file(path);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().reason.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::vector<double> rest(ms.begin() + 1, ms.end());
  std::sort(rest.begin(), rest.end());
  murrelix::support::Json out = murrelix::support::Json::object();
  out["bytes"] = std::filesystem::file_size(path);
  out["first_ms"] = ms.front();
  out["median_ms"] = rest[rest.size() / 2];
  std::cout << murrelix::support::to_compact(out) << "\n";
}
