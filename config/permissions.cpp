#include "config/permissions.hpp"

#include <algorithm>
#include <array>

namespace murrelix::config {
namespace {

using namespace std::string_view_literals;

// Sorted, so a lookup is a binary search.
constexpr std::array kAllowed = {
    "plugin:app|bundle_type"sv,
    "plugin:app|identifier"sv,
    "plugin:app|name"sv,
    "plugin:app|register_listener"sv,
    "plugin:app|remove_listener"sv,
    "plugin:app|shell_version"sv,
    "plugin:app|version"sv,
    "plugin:event|emit"sv,
    "plugin:event|emit_to"sv,
    "plugin:event|listen"sv,
    "plugin:event|unlisten"sv,
    "plugin:global-shortcut|is_registered"sv,
    "plugin:global-shortcut|register"sv,
    "plugin:global-shortcut|unregister"sv,
    "plugin:image|from_bytes"sv,
    "plugin:image|from_path"sv,
    "plugin:image|new"sv,
    "plugin:image|rgba"sv,
    "plugin:image|size"sv,
    "plugin:menu|append"sv,
    "plugin:menu|create_default"sv,
    "plugin:menu|get"sv,
    "plugin:menu|insert"sv,
    "plugin:menu|is_checked"sv,
    "plugin:menu|is_enabled"sv,
    "plugin:menu|items"sv,
    "plugin:menu|new"sv,
    "plugin:menu|popup"sv,
    "plugin:menu|prepend"sv,
    "plugin:menu|remove"sv,
    "plugin:menu|remove_at"sv,
    "plugin:menu|set_accelerator"sv,
    "plugin:menu|set_as_app_menu"sv,
    "plugin:menu|set_as_help_menu_for_nsapp"sv,
    "plugin:menu|set_as_window_menu"sv,
    "plugin:menu|set_as_windows_menu_for_nsapp"sv,
    "plugin:menu|set_checked"sv,
    "plugin:menu|set_enabled"sv,
    "plugin:menu|set_icon"sv,
    "plugin:menu|set_text"sv,
    "plugin:menu|text"sv,
    "plugin:notification|batch"sv,
    "plugin:notification|cancel"sv,
    "plugin:notification|check_permissions"sv,
    "plugin:notification|create_channel"sv,
    "plugin:notification|delete_channel"sv,
    "plugin:notification|get_active"sv,
    "plugin:notification|get_pending"sv,
    "plugin:notification|is_permission_granted"sv,
    "plugin:notification|list_channels"sv,
    "plugin:notification|notify"sv,
    "plugin:notification|permission_state"sv,
    "plugin:notification|register_action_types"sv,
    "plugin:notification|register_listener"sv,
    "plugin:notification|remove_active"sv,
    "plugin:notification|request_permission"sv,
    "plugin:notification|show"sv,
    "plugin:path|basename"sv,
    "plugin:path|dirname"sv,
    "plugin:path|extname"sv,
    "plugin:path|is_absolute"sv,
    "plugin:path|join"sv,
    "plugin:path|normalize"sv,
    "plugin:path|resolve"sv,
    "plugin:path|resolve_directory"sv,
    "plugin:resources|close"sv,
    "plugin:shell|open"sv,
    "plugin:tray|get_by_id"sv,
    "plugin:tray|new"sv,
    "plugin:tray|remove_by_id"sv,
    "plugin:tray|set_icon"sv,
    "plugin:tray|set_icon_as_template"sv,
    "plugin:tray|set_menu"sv,
    "plugin:tray|set_show_menu_on_left_click"sv,
    "plugin:tray|set_temp_dir_path"sv,
    "plugin:tray|set_title"sv,
    "plugin:tray|set_tooltip"sv,
    "plugin:tray|set_visible"sv,
    "plugin:webview|get_all_webviews"sv,
    "plugin:webview|internal_toggle_devtools"sv,
    "plugin:webview|webview_position"sv,
    "plugin:webview|webview_size"sv,
    "plugin:window|available_monitors"sv,
    "plugin:window|center"sv,
    "plugin:window|close"sv,
    "plugin:window|current_monitor"sv,
    "plugin:window|cursor_position"sv,
    "plugin:window|get_all_windows"sv,
    "plugin:window|hide"sv,
    "plugin:window|inner_position"sv,
    "plugin:window|inner_size"sv,
    "plugin:window|internal_toggle_maximize"sv,
    "plugin:window|is_always_on_top"sv,
    "plugin:window|is_closable"sv,
    "plugin:window|is_decorated"sv,
    "plugin:window|is_enabled"sv,
    "plugin:window|is_focused"sv,
    "plugin:window|is_fullscreen"sv,
    "plugin:window|is_maximizable"sv,
    "plugin:window|is_maximized"sv,
    "plugin:window|is_minimizable"sv,
    "plugin:window|is_minimized"sv,
    "plugin:window|is_resizable"sv,
    "plugin:window|is_visible"sv,
    "plugin:window|minimize"sv,
    "plugin:window|monitor_from_point"sv,
    "plugin:window|outer_position"sv,
    "plugin:window|outer_size"sv,
    "plugin:window|primary_monitor"sv,
    "plugin:window|scale_factor"sv,
    "plugin:window|set_focus"sv,
    "plugin:window|set_size"sv,
    "plugin:window|show"sv,
    "plugin:window|theme"sv,
    "plugin:window|title"sv,
};

constexpr std::array kWindows = {"main"sv, "overlay"sv};

static_assert(std::ranges::is_sorted(kAllowed));
static_assert(kAllowed.size() == 115);

}  // namespace

std::span<const std::string_view> allowed_commands() { return kAllowed; }

bool command_allowed(std::string_view full_name, std::string_view window_label) {
  // Window patterns are exact labels; no web-view patterns are granted.
  if (std::ranges::find(kWindows, window_label) == kWindows.end()) return false;
  return std::ranges::binary_search(kAllowed, full_name);
}

}  // namespace murrelix::config
