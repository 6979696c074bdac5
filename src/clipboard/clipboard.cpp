#include "clipboard/clipboard.hpp"

#include <gtk/gtk.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "shell/main_thread.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace murrelix::clipboard {
namespace {

// Main thread: the process stays the selection owner, so the text survives until another
// application takes the clipboard.
std::expected<void, std::string> set_on_main(std::string_view text) {
  shell::assert_main_thread();
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr)
    return std::unexpected(std::string("Zwischenablage nicht verfügbar: keine Anzeige geöffnet"));
  GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (cb == nullptr)
    return std::unexpected(std::string("Zwischenablage nicht verfügbar: keine Auswahl CLIPBOARD"));
  gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  return {};
}

// One paste tool run; true when it exited with code 0.
bool try_tool(const char* name, std::vector<std::string> argv) {
  auto log = support::logger(support::target::clipboard);
  auto r = support::run_process(argv);
  if (!r && r.error().errno_value == ETIMEDOUT) {
    log->debug("{} fehlgeschlagen: {}", name, r.error().message);
    return false;
  }
  if (!r) {
    log->debug("{} nicht verfügbar: {}", name, r.error().message);
    return false;
  }
  if (!r->success()) {
    log->debug("{} fehlgeschlagen: {}", name, byte_list(r->err));
    return false;
  }
  log->debug("Einfügen via {} erfolgreich", name);
  return true;
}

}  // namespace

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

std::expected<bool, std::string> paste_text(std::string_view text, bool simulate_paste) {
  if (text.empty()) return std::unexpected(std::string("Kein Text zum Einfügen"));
  auto log = support::logger(support::target::clipboard);

  if (auto r = shell::run_on_main([text] { return set_on_main(text); }); !r) return std::unexpected(r.error());

  log->info("Text in Zwischenablage kopiert ({} Zeichen)", support::char_count(text));
  if (!simulate_paste) {
    log->info("Automatisches Einfügen ist aus: Text nur in die Zwischenablage kopiert");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  bool pasted = try_tool("ydotool", {"ydotool", "key", "29:1", "47:1", "47:0", "29:0"}) ||
                try_tool("xdotool", {"xdotool", "key", "--clearmodifiers", "ctrl+v"});
  if (pasted) log->info("Text erfolgreich eingefügt");
  else log->warn("Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage.");
  return pasted;
}

}  // namespace murrelix::clipboard
