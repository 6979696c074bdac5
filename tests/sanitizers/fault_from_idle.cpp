// A fault of our own that GLib calls back: memory lost and a data race, both in an idle
// callback. Built only under a sanitizer, whose report on it the test requires: a suppression
// that names a whole library would hide it, since the library's dispatch is in every stack.
#include <glib.h>

#include <cstdlib>
#include <thread>

namespace {

int g_shared = 0;              // written by the callback and by a thread, without a lock
void* volatile g_kept = nullptr;

gboolean fault_from_idle(gpointer loop) {
  g_kept = std::malloc(64);
  g_kept = nullptr;  // the only pointer to it is gone
  ++g_shared;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread other([] { ++g_shared; });
  g_idle_add(fault_from_idle, loop);
  g_main_loop_run(loop);
  other.join();
  g_main_loop_unref(loop);
  return 0;
}
