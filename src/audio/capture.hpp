#pragma once
// A small capture layer over ALSA: the default host, its default input device (the `default`
// PCM, which follows the sound server's default source on a desktop), default input
// configurations, and input streams that deliver interleaved chunks on their own thread.
// Failures come back as the description texts the rest of the program passes on.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murrelix::audio::capture {

enum class SampleFormat { I8, U8, I16, U16, I24, I32, U32, F32, F64, Other };

// Short lower-case name, e.g. "i16", "f32".
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
};

struct SupportedStreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat sample_format = SampleFormat::I16;
  StreamConfig config() const { return {channels, sample_rate}; }
};

// The descriptions of the failure kinds.
namespace text {
inline constexpr std::string_view device_gone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view device_gone_start = "the device associated with the stream is no longer available";
inline constexpr std::string_view stream_type_not_supported = "The requested stream type is not supported by the device.";
inline constexpr std::string_view config_not_supported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view invalid_argument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view too_many_streams = "Adding a new stream ID would cause an overflow";
// Followed by the sound system's own text.
inline constexpr std::string_view backend_prefix = "A backend-specific error has occurred: ";
}  // namespace text

using ErrorCallback = std::function<void(const std::string& description)>;
template <typename T>
using DataCallback = std::function<void(std::span<const T> chunk)>;

// A built stream; capture starts with play(), and from then on the device belongs to the
// capture thread. Destroying it stops the capture: it waits a few seconds at most for the
// capture thread to stop reading and close the device, and leaves what takes longer to that
// thread.
class InputStream {
 public:
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  std::expected<void, std::string> play();

  struct Impl;

 private:
  friend class Device;
  explicit InputStream(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

class Device {
 public:
  explicit Device(std::string pcm_name) : pcm_name_(std::move(pcm_name)) {}

  std::expected<std::string, std::string> name() const { return pcm_name_; }
  std::expected<SupportedStreamConfig, std::string> default_input_config() const;

  // Buffer size left to the device, no time-out.
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream_f32(
      const StreamConfig& config, DataCallback<float> data, ErrorCallback error) const;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream_i16(
      const StreamConfig& config, DataCallback<std::int16_t> data, ErrorCallback error) const;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream_u16(
      const StreamConfig& config, DataCallback<std::uint16_t> data, ErrorCallback error) const;

 private:
  std::string pcm_name_;
};

class Host {
 public:
  // ALSA, with its global configuration read anew (a sound server may have started or stopped).
  static Host default_host();

  // The `default` PCM, when it can be opened for capture.
  std::optional<Device> default_input_device() const;

  // Every hinted PCM that can be opened for capture, in ALSA's hint order; JACK PCMs are not probed.
  std::expected<std::vector<Device>, std::string> input_devices() const;
};

}  // namespace murrelix::audio::capture
