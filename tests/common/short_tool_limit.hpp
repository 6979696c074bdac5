#pragma once
// Tests of hung desktop tools: the tools' time limit shortened while the object lives, so each
// hung run ends well before the program's 5 s.
#include <chrono>

#include "support/process.hpp"

namespace murrelix::test {

inline constexpr std::chrono::milliseconds kShortToolLimit{2000};

class ShortToolLimit {
 public:
  explicit ShortToolLimit(std::chrono::milliseconds limit = kShortToolLimit)
      : saved_(support::process_time_limit()) {
    support::set_process_time_limit(limit);
  }
  ~ShortToolLimit() { support::set_process_time_limit(saved_); }
  ShortToolLimit(const ShortToolLimit&) = delete;
  ShortToolLimit& operator=(const ShortToolLimit&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

}  // namespace murrelix::test
