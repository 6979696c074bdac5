#pragma once
// Values the program leaves to its builders, kept in one place.
#include <string_view>

namespace murrelix::config {

inline constexpr std::string_view PRODUCT_NAME = "Murrelix";
// Given by the project version in CMakeLists.txt.
inline constexpr std::string_view VERSION = MURRELIX_VERSION;
inline constexpr std::string_view APP_ID = "com.tarnvolde.murrelix";
inline constexpr std::string_view MAKER_URL = "https://tarnvolde.com";

// Local language-model server (loopback only).
inline constexpr std::string_view OLLAMA_BASE_URL = "http://127.0.0.1:11434";
// Public host of the speech-model files; file URLs are <base>/whisper.cpp/resolve/main/ggml-<name>.bin.
inline constexpr std::string_view MODEL_DOWNLOAD_BASE = "https://huggingface.co/ggerganov";

}  // namespace murrelix::config
