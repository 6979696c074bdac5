#pragma once
// The test process's peak resident memory: forgotten at the start of a run, read at its end, so
// a run that holds what it should not shows far above the few MiB it needs.
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace murrelix::test {

// VmHWM (or VmRSS) of /proc/self/status in bytes; 0 when it cannot be read.
inline std::size_t memory_figure(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      std::istringstream fields(line.substr(key.size() + 1));
      std::size_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Measures how far the peak rises above the resident memory at construction.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // sets the peak to the present figure
    start_ = memory_figure("VmRSS");
  }
  std::size_t rise() const {
    std::size_t peak = memory_figure("VmHWM");
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  std::size_t start_ = 0;
};

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

}  // namespace murrelix::test
