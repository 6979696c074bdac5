#pragma once
// The desktop theme, read on a thread of its own while the program starts. The page asks for
// it about a second later and shows nothing until it knows; this way it need not wait for the
// gsettings runs then.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

namespace murrelix::app {

class EarlyTheme {
 public:
  // Begins the reading; later calls do nothing.
  void start();
  // The reading, waited for if it still runs, for the first question only and only while
  // fresh; nullopt otherwise, when the caller reads the desktop itself.
  std::optional<std::string> take();

 private:
  static constexpr auto kFresh = std::chrono::seconds(10);
  std::mutex mutex_;
  std::future<std::string> reading_;
  std::chrono::steady_clock::time_point started_;
  bool used_ = false;
};

}  // namespace murrelix::app
