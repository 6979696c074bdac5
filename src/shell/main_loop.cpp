// The main thread's queue: work posted from any thread runs on the GTK main loop, in order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/application_impl.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace murrelix::shell {

namespace {

std::thread::id g_main_thread = std::this_thread::get_id();
std::mutex g_queue_mutex;
std::deque<std::function<void()>> g_queue;
bool g_drain_scheduled = false;

// The threads the main thread is blocked on now (MainThreadWait).
std::mutex g_awaited_mutex;
std::vector<std::thread::id> g_awaited;

// One item per dispatch, and the next one gets a fresh idle source: an item that runs a nested
// main loop (a test pumping events, a modal dialog) does not stall the queue behind it.
gboolean drain_queue(gpointer);

// An item that throws is logged; the loop and the items after it run on.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    try {
      support::logger(support::target::lib)->error("Aufgabe im Hauptthread mit Fehler beendet: {}",
                                                    support::current_exception_text());
    } catch (...) {
    }
  }
}

void schedule_drain_locked() {
  g_drain_scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
}

gboolean drain_queue(gpointer) {
  std::function<void()> fn;
  {
    std::lock_guard lock(g_queue_mutex);
    g_drain_scheduled = false;
    if (g_queue.empty()) return G_SOURCE_REMOVE;
    fn = std::move(g_queue.front());
    g_queue.pop_front();
    if (!g_queue.empty()) schedule_drain_locked();
  }
  run_guarded(fn);
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  std::lock_guard lock(g_queue_mutex);
  g_queue.push_back(std::move(fn));
  if (!g_drain_scheduled) schedule_drain_locked();
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        run_guarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

MainThreadWait::MainThreadWait(std::thread::id awaited) : awaited_(awaited) {
  if (!is_main_thread() || awaited == std::this_thread::get_id()) return;
  std::lock_guard lock(g_awaited_mutex);
  g_awaited.push_back(awaited_);
  marked_ = true;
}

MainThreadWait::~MainThreadWait() {
  if (!marked_) return;
  std::lock_guard lock(g_awaited_mutex);
  g_awaited.erase(std::find(g_awaited.begin(), g_awaited.end(), awaited_));
}

namespace detail {

void off_main_thread(const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: %s runs off the main thread\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  std::abort();
}

void check_not_awaited_by_main() {
  std::lock_guard lock(g_awaited_mutex);
  if (std::find(g_awaited.begin(), g_awaited.end(), std::this_thread::get_id()) != g_awaited.end())
    throw std::logic_error("run_on_main from a thread the main thread is waiting for");
}

}  // namespace detail

}  // namespace murrelix::shell
