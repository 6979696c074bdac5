#pragma once
// The tray icon (StatusNotifierItem through libayatana-appindicator; without a host the
// library falls back to an XEmbed icon itself). One icon per application.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murrelix::shell {

// Raw pixels: RGBA, 8 bits per channel, rows top to bottom, not premultiplied.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  int width = 32;
  int height = 32;
};

struct MenuItem {
  std::string id;
  std::string text;
};

class Tray {
 public:
  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Main thread. Creates the icon with its menu (items enabled, in the given order); on_item is
  // called on the main thread with the chosen item's id. Fails when the image is malformed,
  // its file cannot be written, or an icon was already created.
  std::expected<void, std::string> create(std::string id, const TrayImage& icon,
                                          std::string tooltip, std::vector<MenuItem> items,
                                          std::function<void(std::string id)> on_item);
  // Any thread (handed to the main thread, in order). Ignored before create().
  void set_icon(const TrayImage& icon);
  void set_tooltip(std::string tooltip);

  // Main thread, at exit: removes the icon files and their folder (the process may end
  // without running destructors). The icon shows nothing new afterwards.
  void remove_files();

  bool created() const;
  std::string id() const;
  // The PNG file the indicator shows now (for tests and diagnostics). Main thread.
  std::string icon_path() const;
  // For tests: activates the menu item with this id as a click would. Main thread.
  bool activate_item(const std::string& item_id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace murrelix::shell
