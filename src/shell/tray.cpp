#include "shell/tray.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/glib_ptr.hpp"
#include "support/log.hpp"

namespace murrelix::shell {
namespace {

constexpr std::string_view kFolderPrefix = "murrelix-tray-";
// Held locked by the running instance that owns the folder, for as long as it runs.
constexpr std::string_view kLockName = "owner.lock";
// A themed icon, shown when no image of ours could be written.
constexpr std::string_view kFallbackIconName = "audio-input-microphone";

std::string runtime_root() {
  const char* runtime = g_get_user_runtime_dir();
  return runtime ? runtime : g_get_tmp_dir();
}

// Folders of earlier runs that no running instance holds: a run that ended without its
// clean-up (killed, or ended through _Exit before this existed) left them behind.
void remove_unowned_folders(const std::string& root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kFolderPrefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    int fd = ::open((entry.path() / kLockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;  // its owner runs
    }
    std::filesystem::remove_all(entry.path(), ec);
    if (fd >= 0) ::close(fd);
  }
}

// The library announces its own deprecation on every indicator it makes, and its successor is
// not packaged everywhere yet: only that notice is dropped, the rest of its log stays.
void drop_deprecation_notice() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto flags = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
  g_log_set_handler("libayatana-appindicator", flags,
                    +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
                      constexpr std::string_view kNotice =
                          "libayatana-appindicator is deprecated. Please use libayatana-appindicator-glib in "
                          "newly written code.";
                      if (message && message == kNotice) return;
                      g_log_default_handler(domain, level, message, nullptr);
                    },
                    nullptr);
}

}  // namespace

struct Tray::Impl {
  GlibPtr<AppIndicator> indicator;
  GlibPtr<GtkWidget> menu;
  std::string id;
  std::string folder;  // private runtime folder holding the icon files
  int next_file = 0;   // the indicator ignores a new icon under the name it already shows
  std::string tooltip;
  std::string current;  // the file shown now
  std::vector<std::pair<std::string, GtkWidget*>> items;
  std::function<void(std::string)> on_item;

  int lock_fd = -1;

  ~Impl() {
    // The icon before its menu, and both before their files.
    indicator.reset();
    menu.reset();
    remove_folder();
  }

  void remove_folder() {
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    folder.clear();
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }

  std::string file_name(int i) const { return fmt::format("{}/{}-{}.png", folder, id, i); }

  // Made under a hidden name, locked, then renamed: a sweep of another instance never sees
  // the folder without its owner's lock.
  bool make_folder_in(const std::string& root) {
    std::string hidden = fmt::format("{}/.{}XXXXXX", root, kFolderPrefix);
    if (!g_mkdtemp_full(hidden.data(), 0700)) return false;
    std::string lock = fmt::format("{}/{}", hidden, kLockName);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::string final_name = fmt::format("{}/{}{}", root, kFolderPrefix, hidden.substr(hidden.size() - 6));
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || g_rename(hidden.c_str(), final_name.c_str()) != 0) {
      int saved = errno;
      if (fd >= 0) ::close(fd);
      std::error_code ec;
      std::filesystem::remove_all(hidden, ec);
      errno = saved;
      return false;
    }
    folder = final_name;
    lock_fd = fd;
    return true;
  }

  std::expected<void, std::string> make_folder() {
    std::string root = runtime_root();
    remove_unowned_folders(root);
    if (!make_folder_in(root) && !make_folder_in(g_get_tmp_dir()))
      return std::unexpected(fmt::format("Ordner für das Tray-Symbol konnte nicht angelegt werden: {}",
                                         g_strerror(errno)));
    return {};
  }

  static std::expected<void, std::string> check_image(const TrayImage& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
      return std::unexpected(fmt::format("Ungültiges Tray-Bild ({} Bytes für {}×{})", icon.rgba.size(),
                                         icon.width, icon.height));
    return {};
  }

  // Writes the image as the next of the two files; its path, or the error text.
  std::expected<std::string, std::string> write_icon(const TrayImage& icon) {
    if (auto valid = check_image(icon); !valid) return std::unexpected(valid.error());
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    std::string path = file_name(next_file);
    // The host reads the file some time after the change signal and may still be reading this
    // name from two changes ago: write aside and rename, so no reader sees half an image.
    std::string part = path + ".part";
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, part.c_str(), "png", &error, nullptr)) {
      std::string text = fmt::format("Tray-Symbol konnte nicht geschrieben werden: {}", error->message);
      g_remove(part.c_str());
      return std::unexpected(text);
    }
    if (g_rename(part.c_str(), path.c_str()) != 0) {
      std::string text = fmt::format("Tray-Symbol konnte nicht geschrieben werden: {}", g_strerror(errno));
      g_remove(part.c_str());
      return std::unexpected(text);
    }
    next_file = 1 - next_file;
    current = path;
    return path;
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (const auto& [id, widget] : self->items)
      if (widget == GTK_WIDGET(item) && self->on_item) self->on_item(id);
  }
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;

std::expected<void, std::string> Tray::create(std::string id, const TrayImage& icon, std::string tooltip,
                                              std::vector<MenuItem> items,
                                              std::function<void(std::string)> on_item) {
  assert_main_thread();
  auto& d = *impl_;
  if (d.indicator) return std::unexpected(fmt::format("Tray-Symbol {} existiert bereits", d.id));
  if (auto valid = Impl::check_image(icon); !valid) return valid;
  d.id = id;
  if (d.folder.empty())
    if (auto ok = d.make_folder(); !ok) return ok;
  auto path = d.write_icon(icon);
  if (!path && d.folder.rfind(g_get_tmp_dir(), 0) != 0) {
    // A full or read-only runtime folder: the temporary folder serves, as when the folder
    // itself cannot be made there.
    support::logger(support::target::lib)->warn("{}; versuche {}", path.error(), g_get_tmp_dir());
    d.remove_folder();
    if (d.make_folder_in(g_get_tmp_dir())) path = d.write_icon(icon);
  }
  if (!path) {
    // The program runs on without its own image; the desktop's microphone symbol stands in.
    support::logger(support::target::lib)->warn("{}", path.error());
    path = std::string(kFallbackIconName);
  }

  d.menu.reset(gtk_menu_new());
  g_object_ref_sink(d.menu.get());
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    if (!widget) return std::unexpected(fmt::format("Menüeintrag {} konnte nicht angelegt werden", item.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(d.menu.get()), widget);
    g_signal_connect(widget, "activate", G_CALLBACK(Impl::on_activate), &d);
    gtk_widget_show(widget);
    d.items.emplace_back(item.id, widget);
  }
  d.on_item = std::move(on_item);
  d.tooltip = std::move(tooltip);

  drop_deprecation_notice();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  d.indicator.reset(app_indicator_new(id.c_str(), path->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!d.indicator) return std::unexpected("Tray-Symbol konnte nicht angelegt werden");
  // The indicator has no tooltip of its own; hosts show the title and the icon description.
  app_indicator_set_title(d.indicator.get(), d.tooltip.c_str());
  app_indicator_set_icon_full(d.indicator.get(), path->c_str(), d.tooltip.c_str());
  app_indicator_set_menu(d.indicator.get(), GTK_MENU(d.menu.get()));
  app_indicator_set_status(d.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void Tray::set_icon(const TrayImage& icon) {
  post_to_main([this, icon] {
    auto& d = *impl_;
    if (!d.indicator || d.folder.empty()) return;
    auto path = d.write_icon(icon);
    if (!path) {
      support::logger(support::target::lib)->debug("{}", path.error());
      return;
    }
    app_indicator_set_icon_full(d.indicator.get(), path->c_str(), d.tooltip.c_str());
  });
}

void Tray::set_tooltip(std::string tooltip) {
  post_to_main([this, tooltip = std::move(tooltip)] {
    auto& d = *impl_;
    d.tooltip = tooltip;
    if (d.indicator) app_indicator_set_title(d.indicator.get(), d.tooltip.c_str());
  });
}

void Tray::remove_files() { impl_->remove_folder(); }

bool Tray::created() const { return impl_->indicator != nullptr; }
std::string Tray::id() const { return impl_->id; }
std::string Tray::icon_path() const { return impl_->indicator ? impl_->current : std::string(); }

bool Tray::activate_item(const std::string& item_id) {
  assert_main_thread();
  for (const auto& [id, widget] : impl_->items) {
    if (id == item_id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return true;
    }
  }
  return false;
}

}  // namespace murrelix::shell
