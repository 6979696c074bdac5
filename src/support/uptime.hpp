#pragma once
// How long the process has been running, for the start-up marks of the debug log.
#include <string_view>

namespace murrelix::support {

// Seconds since the kernel started this process (its clock ticks: 10 ms steps).
double seconds_since_start();

// Debug record "Start +<seconds> s: <what>" of the library target.
void startup_mark(std::string_view what);

}  // namespace murrelix::support
