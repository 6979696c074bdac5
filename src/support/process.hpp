#pragma once
// Runs an outside program to completion: found through PATH, no shell, empty stdin,
// stdout and stderr captured, within a time limit.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace murrelix::support {

// The desktop tools answer in milliseconds; one that takes longer hangs.
inline constexpr std::chrono::milliseconds kProcessTimeLimit{5000};

// No desktop tool prints this much (stdout and stderr together); one that does runs away.
inline constexpr std::size_t kProcessOutputLimit = std::size_t{1} << 20;

// The limit of runs that name none: kProcessTimeLimit, unless a test has set a shorter one so
// that hung tools need not each be waited out.
std::chrono::milliseconds process_time_limit();
void set_process_time_limit(std::chrono::milliseconds limit);

struct ProcessOutput {
  bool exited_normally = false;  // false when ended by a signal
  int exit_code = -1;            // valid when exited_normally
  std::string out;
  std::string err;
  bool success() const { return exited_normally && exit_code == 0; }
};

struct ProcessError {
  // ENOENT when the program is not on PATH, ETIMEDOUT past the time limit, EFBIG past the
  // output limit
  int errno_value = 0;
  std::string message;  // the system's text, e.g. "No such file or directory (os error 2)"
};

// The program runs in a process group of its own. Past `time_limit`, or once it has printed
// more than kProcessOutputLimit, that group is killed, the program reaped and the error names
// it. Once the program has exited, output still held open by something it started is not
// waited for: those processes are killed too.
std::expected<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds time_limit);
// With process_time_limit().
std::expected<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv);

}  // namespace murrelix::support
