#pragma once
// Microphone capture for one dictation (16 kHz mono 32-bit floats with a live level) and the
// list of input devices for the settings page.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace murrelix::audio {

namespace capture {
class InputStream;
}

// The rate of every sample from capture to recognition.
inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;

// The samples of a running capture, appended by the capture thread.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// The live level: the bits of a 32-bit float from 0.0 to 1.0.
using LevelCell = std::atomic<std::uint32_t>;

// A process-wide cell: a lock around an optional shared reference.
template <typename T>
struct SharedCell {
  std::mutex mutex;
  std::shared_ptr<T> value;
};

// Both empty while no capture runs; a `Capture` installs and clears them, and the buffer cell is
// where the running capture's samples are held (the capture thread appends through a reference
// of its own). One capture at a time in the process. Lock the buffer cell before the buffer
// inside it.
extern SharedCell<SampleBuffer> SHARED_BUFFER;
extern SharedCell<LevelCell> AUDIO_LEVEL;

// The holder of a running capture; destroying it stops the capture (a few seconds at most).
class AudioStream {
 public:
  explicit AudioStream(std::unique_ptr<capture::InputStream> stream);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

 private:
  std::unique_ptr<capture::InputStream> capture_stream;
};

// The one owner of a capture: whether one runs, its stream, and the contents of the two cells,
// all behind one lock. Safe from any thread; the recording commands call it from one.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Opens the default input device (after making `audio_device` the sound server's default
  // source when it names one) and starts collecting. A start while another opens waits for it
  // and then sees its capture. Errors are the texts the caller returns; a device that is not
  // open within a few seconds gives "Der Tonserver antwortet nicht" (the opening goes on
  // unwatched and closes what it opened).
  std::expected<void, std::string> start(const std::string& audio_device);

  // Stops the capture and hands over everything collected; "Keine Audio-Daten aufgenommen" when
  // nothing was. Never waits for anything but the capture thread's end, for a few seconds at
  // most (a start still opening the device is not waited for: it finds nothing to stop).
  std::expected<std::vector<float>, std::string> stop();

  // True from a successful start until the stop. Never waits for a device being opened.
  bool active() const;

 private:
  enum class Phase { Idle, Opening, Capturing };

  mutable std::mutex mutex_;
  std::condition_variable opened_;  // an opening ended
  Phase phase_ = Phase::Idle;
  std::unique_ptr<AudioStream> stream_;
};

// The names the rest of the program calls.
inline std::expected<void, std::string> start_recording(Capture& capture, const std::string& audio_device) {
  return capture.start(audio_device);
}
inline std::expected<std::vector<float>, std::string> stop_recording(Capture& capture) { return capture.stop(); }

// The level of the latest chunk; 0.0 when no capture runs. Lock-free towards the capture thread.
float get_audio_level();

// What each data callback owns.
struct CaptureContext {
  std::shared_ptr<LevelCell> level;
  std::shared_ptr<SampleBuffer> buffer;
  std::uint16_t channels = 1;
  double ratio = 1.0;  // device rate / 16,000
  std::uint32_t device_rate = TARGET_SAMPLE_RATE;
};

// Data callbacks (capture thread): one interleaved chunk each.
void on_input_f32(const CaptureContext& ctx, std::span<const float> chunk);
void on_input_i16(const CaptureContext& ctx, std::span<const std::int16_t> chunk);
void on_input_u16(const CaptureContext& ctx, std::span<const std::uint16_t> chunk);
void on_stream_error(const std::string& description);

// Helpers of the callbacks, exposed for tests and the benchmark.
float i16_to_f32(std::int16_t x);
float u16_to_f32(std::uint16_t x);
float chunk_level(std::span<const float> chunk);  // call only with a non-empty chunk
void append_samples(const CaptureContext& ctx, std::span<const float> chunk);
std::vector<float> downmix_to_mono(std::span<const float> chunk, std::uint16_t channels);
std::vector<float> resample_linear(std::span<const float> mono, double ratio);

// One input device of the settings page.
struct AudioDevice {
  std::string id;    // sound server source name (fallback: the capture layer's device name)
  std::string name;  // readable description, else the id
  bool is_default = false;

  bool operator==(const AudioDevice&) const = default;
};

// {"id":..,"name":..,"is_default":..} in that key order; a list becomes an array.
support::Json to_json(const AudioDevice& device);
support::Json to_json(const std::vector<AudioDevice>& devices);

// Asks the sound server through `pactl`; falls back to the capture layer. Never fails.
std::vector<AudioDevice> list_input_devices();
std::vector<AudioDevice> list_input_devices_fallback();

}  // namespace murrelix::audio
