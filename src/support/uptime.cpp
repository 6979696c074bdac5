/*
 * Measures process age as boot-clock time minus the process start time read once from
 * /proc/self/stat, and writes it into debug start-up marks.
 */
#include "support/uptime.hpp"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "support/log.hpp"

namespace murrelix::support {
namespace {

// Field 22 of /proc/self/stat, in seconds after boot; 0 when it cannot be read.
double start_after_boot() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces or parentheses, so parsing starts after the last ')'. The +2
  // skips it and the following space.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  // Discards fields 3 to 21, so the next read is field 22.
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return 0;
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double seconds_since_start() {
  // Read once, on the first call.
  static const double start = start_after_boot();
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - start;
}

void startup_mark(std::string_view what) {
  auto log = logger(target::lib);
  // The time is only computed when debug records are kept.
  if (log->should_log(spdlog::level::debug)) log->debug("Start +{:.3f} s: {}", seconds_since_start(), what);
}

}  // namespace murrelix::support
