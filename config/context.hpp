#pragma once
// The application context: product data, the two windows, the bridge's grant and the embedded
// front end, assembled once at start-up.
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/assets.hpp"
#include "shell/context.hpp"

namespace murrelix::config {

// "main" then "overlay".
std::vector<shell::WindowDefinition> window_definitions();

// 32 x 32 RGBA, rows top to bottom, straight alpha: a red disc with a white microphone.
std::vector<std::uint8_t> window_icon_rgba();

// Reads nothing at run time; every value is fixed when the program is built.
shell::Context build_context(AssetSource assets);

}  // namespace murrelix::config
