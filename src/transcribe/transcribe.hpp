#pragma once
// Speech models (the catalogue, their files, the download) and speech recognition with
// whisper.cpp. Every recognition loads the model anew and frees it again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/constants.hpp"
#include "support/json.hpp"

namespace murrelix::transcribe {

// One catalogue entry. JSON keys in declaration order.
struct ModelInfo {
  std::string name;
  std::uint64_t size_mb = 0;
  std::string description;
  std::string url;
  bool downloaded = false;

  bool operator==(const ModelInfo&) const = default;
};

// The reply of `get_model_status`. JSON keys in declaration order.
struct ModelStatus {
  std::string current_model;
  bool is_downloaded = false;
  std::string model_path;
  std::vector<ModelInfo> available_models;
};

support::Json to_json(const ModelInfo& info);
support::Json to_json(const ModelStatus& status);

// ---- catalogue and files ----

// The five models in catalogue order, `downloaded` false. Their URLs are
// <base_url>/whisper.cpp/resolve/main/ggml-<name>.bin.
std::vector<ModelInfo> available_models(std::string_view base_url = config::MODEL_DOWNLOAD_BASE);

// <data home>/murrelix/models/ggml-<name>.bin ("." when there is no data home). Creates the
// models folder every time; a failure there is ignored. The name is used as given.
std::filesystem::path model_path(std::string_view name);

// True when the name is one plain file-name component (not empty, no "/" or NUL, not "." or
// ".."). Other names never reach the file system: their model counts as absent.
bool is_plain_model_name(std::string_view name);

// Status for the current model name; never fails.
ModelStatus get_model_status(std::string_view current_model);

// Removes the file of a catalogue model. A missing file is success; unknown names fail with
// "Unbekanntes Modell: {}"; a failed removal with the system's text.
std::expected<void, std::string> delete_model(std::string_view name);

// ---- model file check ----

// Why a model file is not handed to whisper.cpp: it cannot be read (`reason` is the system's
// text) or its layout is not one whisper.cpp loads safely (`reason` says what is wrong).
struct ModelFileError {
  bool unreadable = false;
  std::string reason;
};

// Walks the whole ggml layout of a model file (header, mel filters, vocabulary, every tensor
// record) reading only record heads and seeking over tensor data, and accepts it only when
// every count, type and size is one whisper.cpp's loader handles, every weight the loader
// creates for the header's layout appears exactly once with its shape and type and no other,
// and the file ends exactly after the last tensor. Memory and time do not grow with the file.
std::expected<void, ModelFileError> check_model_file(const std::filesystem::path& path);

// ---- download ----

// Receives "model-download-start" / "model-download-progress" / "model-download-complete"
// with their payloads (name as a JSON string, percent as a JSON number). Called from the
// downloading thread.
using EventSink = std::function<void(std::string_view event, const support::Json& payload)>;

// Fetches a catalogue model into its final path (through "ggml-<name>.tmp" beside it and a
// rename). Only a 200 response whose body passes `check_model_file` is renamed into place; on
// any failure the temporary file is removed. Blocking: run it on a task worker. Succeeds at
// once when the file is present.
// `stall_timeout`: the transfer fails when less than kMinDownloadRate bytes per second arrive on
// average over any span of that length once connected (no usable server is that slow; a trickle
// or bursts far apart would hold the download for ever).
inline constexpr long kMinDownloadRate = 1024;
std::expected<void, std::string> download_model(
    std::string_view name, const EventSink& emit,
    std::string_view base_url = config::MODEL_DOWNLOAD_BASE,
    std::chrono::seconds stall_timeout = std::chrono::seconds(60));

// ---- recognition ----

// The check a recognition begins with: the model's path, or "Modell '{}' nicht gefunden. Bitte
// zuerst herunterladen." when the name is no plain file name or nothing exists at its path
// (anything that exists passes; its layout is checked before loading).
std::expected<std::filesystem::path, std::string> find_model(std::string_view name);

// Recognises 16 kHz mono samples with the model of that name: checks the model file, builds
// the dictionary prompt for the language and runs `transcribe_blocking` on the calling thread.
// Blocking: call it from a task worker. Returns the trimmed text or the German error text.
std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                   std::string_view model,
                                                   std::string_view language);

// The recognition itself: check the model file, load, decode with beam search, join the
// segments, trim, free. The path is handed to whisper.cpp byte for byte.
std::expected<std::string, std::string> transcribe_blocking(std::string model_path,
                                                            std::vector<float> samples,
                                                            std::string language,
                                                            std::string prompt);

// whisper.cpp's thread count for a reported processor parallelism (0 = unknown).
int recognition_threads(unsigned parallelism);

// Whether a recording of that many samples is decoded as one segment (under 30 s).
bool use_single_segment(std::size_t n_samples);

}  // namespace murrelix::transcribe
