#include "audio/audio.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "audio/capture.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace murrelix::audio {

SharedCell<SampleBuffer> SHARED_BUFFER;
SharedCell<LevelCell> AUDIO_LEVEL;

AudioStream::AudioStream(std::unique_ptr<capture::InputStream> stream) : capture_stream(std::move(stream)) {}
AudioStream::~AudioStream() = default;

namespace {

auto log() { return support::logger(support::target::audio); }

void store_level(const CaptureContext& ctx, std::span<const float> chunk) {
  if (chunk.empty()) return;
  ctx.level->store(std::bit_cast<std::uint32_t>(chunk_level(chunk)), std::memory_order_relaxed);
}

// Conversion scratch of the capture thread, reused from chunk to chunk.
std::span<float> scratch(std::size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  return {buf.data(), n};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversion, level, mono, rate

float i16_to_f32(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }

float u16_to_f32(std::uint16_t x) { return static_cast<float>(x) / 32768.0f - 1.0f; }

float chunk_level(std::span<const float> chunk) {
  float sum = 0.0f;
  for (float x : chunk) sum += x * x;
  float level = std::sqrt(sum / static_cast<float>(chunk.size())) * 30.0f;
  if (std::isnan(level)) return 1.0f;
  return level > 1.0f ? 1.0f : level;
}

std::vector<float> downmix_to_mono(std::span<const float> chunk, std::uint16_t channels) {
  if (channels == 0) return {chunk.begin(), chunk.end()};
  const std::size_t ch = channels;
  const float divisor = static_cast<float>(channels);
  std::vector<float> out;
  out.reserve((chunk.size() + ch - 1) / ch);
  for (std::size_t start = 0; start < chunk.size(); start += ch) {
    std::size_t end = std::min(start + ch, chunk.size());
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += chunk[i];
    out.push_back(sum / divisor);
  }
  return out;
}

std::vector<float> resample_linear(std::span<const float> mono, double ratio) {
  const std::size_t m = mono.size();
  if (m == 0 || !(ratio > 0.0)) return {};
  const auto out_len = static_cast<std::size_t>(std::floor(static_cast<double>(m) / ratio));
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    double pos = static_cast<double>(i) * ratio;
    auto idx = static_cast<std::size_t>(std::floor(pos));
    if (idx >= m) idx = m - 1;
    float s0 = mono[idx];
    float s1 = idx + 1 < m ? mono[idx + 1] : s0;
    auto frac = static_cast<float>(pos - static_cast<double>(idx));
    out[i] = frac * (s1 - s0) + s0;
  }
  return out;
}

void append_samples(const CaptureContext& ctx, std::span<const float> chunk) {
  std::vector<float> mono_storage;
  std::span<const float> mono = chunk;
  if (ctx.channels >= 2) {
    mono_storage = downmix_to_mono(chunk, ctx.channels);
    mono = mono_storage;
  }
  if (ctx.device_rate == TARGET_SAMPLE_RATE) {
    std::lock_guard lock(ctx.buffer->mutex);
    ctx.buffer->samples.insert(ctx.buffer->samples.end(), mono.begin(), mono.end());
    return;
  }
  std::vector<float> out = resample_linear(mono, ctx.ratio);
  std::lock_guard lock(ctx.buffer->mutex);
  ctx.buffer->samples.insert(ctx.buffer->samples.end(), out.begin(), out.end());
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void on_input_f32(const CaptureContext& ctx, std::span<const float> chunk) {
  store_level(ctx, chunk);
  append_samples(ctx, chunk);
}

void on_input_i16(const CaptureContext& ctx, std::span<const std::int16_t> chunk) {
  auto converted = scratch(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) converted[i] = i16_to_f32(chunk[i]);
  store_level(ctx, converted);
  append_samples(ctx, converted);
}

void on_input_u16(const CaptureContext& ctx, std::span<const std::uint16_t> chunk) {
  auto converted = scratch(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) converted[i] = u16_to_f32(chunk[i]);
  store_level(ctx, converted);
  append_samples(ctx, converted);
}

void on_stream_error(const std::string& description) { log()->error("Audio-Stream Fehler: {}", description); }

// ---------------------------------------------------------------------------------------------
// Start, stop, level

namespace {

struct Opened {
  std::unique_ptr<capture::InputStream> stream;
  std::shared_ptr<SampleBuffer> buffer;
  std::shared_ptr<LevelCell> level;
};

// A start against a frozen sound server gives up within this time, the device choice included.
constexpr auto start_wait = std::chrono::milliseconds(5000);
// A working server answers `pactl set-default-source` in milliseconds; a frozen one never does.
constexpr auto select_wait = std::chrono::milliseconds(1500);

// Makes `device_setting` the sound server's default source, when it names one.
void select_device(const std::string& device_setting) {
  if (device_setting.empty() || device_setting == "default") return;
  log()->info("Setze Eingabegerät (Linux): {}", device_setting);
  std::vector<std::string> argv{"pactl", "set-default-source"};
  // A name that looks like an option must stay a name.
  if (device_setting.starts_with('-')) argv.emplace_back("--");
  argv.push_back(device_setting);
  (void)support::run_process(argv, select_wait);
}

// Opens and starts the default input's stream; touches nothing shared. An opening that the start
// gave up on logs nothing more.
std::expected<Opened, std::string> open_default_input(const std::atomic<bool>& given_up) {
  auto host = capture::Host::default_host();
  auto device = host.default_input_device();
  if (!device) return std::unexpected(std::string("Kein Mikrofon gefunden"));

  if (!given_up && log()->should_log(spdlog::level::info))
    log()->info("Mikrofon: {}", device->name().value_or(""));

  auto config = device->default_input_config();
  if (!config) return std::unexpected("Keine unterstützte Konfiguration: " + config.error());
  if (!given_up)
    log()->info("Native Konfiguration: {}Hz, {} Kanäle, Format: {}", config->sample_rate, config->channels,
                capture::format_name(config->sample_format));

  auto buffer = std::make_shared<SampleBuffer>();
  auto level = std::make_shared<LevelCell>(std::bit_cast<std::uint32_t>(0.0f));
  CaptureContext ctx{level, buffer, config->channels,
                     static_cast<double>(config->sample_rate) / static_cast<double>(TARGET_SAMPLE_RATE),
                     config->sample_rate};

  std::expected<std::unique_ptr<capture::InputStream>, std::string> stream;
  switch (config->sample_format) {
    case capture::SampleFormat::I16:
      stream = device->build_input_stream_i16(
          config->config(), [ctx](std::span<const std::int16_t> c) { on_input_i16(ctx, c); }, on_stream_error);
      break;
    case capture::SampleFormat::U16:
      stream = device->build_input_stream_u16(
          config->config(), [ctx](std::span<const std::uint16_t> c) { on_input_u16(ctx, c); }, on_stream_error);
      break;
    default:
      stream = device->build_input_stream_f32(
          config->config(), [ctx](std::span<const float> c) { on_input_f32(ctx, c); }, on_stream_error);
      break;
  }
  if (!stream) return std::unexpected(stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
  return Opened{std::move(*stream), std::move(buffer), std::move(level)};
}

// Each call into a sound server that stopped answering waits for its client library's time-out
// of half a minute; a start gives up long before that.
constexpr auto open_wait = std::chrono::milliseconds(4000);

// What the opening thread hands over, unless the start gave up on it first.
struct Opening {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::atomic<bool> given_up{false};
  std::expected<Opened, std::string> result = std::unexpected(std::string());
  std::exception_ptr thrown;
};

// Opens the default input on a thread of its own, for at most `open_wait`. An opening that comes
// too late ends on that thread, which then stops and closes whatever it opened.
std::expected<Opened, std::string> open_default_input_in_time(std::chrono::milliseconds wait) {
  auto opening = std::make_shared<Opening>();
  std::thread opener([opening] {
    std::expected<Opened, std::string> result = std::unexpected(std::string());
    std::exception_ptr thrown;
    try {
      result = open_default_input(opening->given_up);
    } catch (...) {
      thrown = std::current_exception();
    }
    {
      std::lock_guard lock(opening->mutex);
      if (opening->given_up) return;
      opening->result = std::move(result);
      opening->thrown = std::move(thrown);
      opening->done = true;
    }
    opening->done_cv.notify_all();
  });
  std::unique_lock lock(opening->mutex);
  if (!opening->done_cv.wait_for(lock, wait, [&] { return opening->done; })) {
    opening->given_up = true;
    lock.unlock();
    opener.detach();
    return std::unexpected(std::string("Der Tonserver antwortet nicht"));
  }
  lock.unlock();
  opener.join();
  if (opening->thrown) std::rethrow_exception(opening->thrown);
  return std::move(opening->result);
}

}  // namespace

Capture::Capture() = default;
Capture::~Capture() = default;

std::expected<void, std::string> Capture::start(const std::string& audio_device) {
  {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return phase_ != Phase::Opening; });
    if (phase_ == Phase::Capturing) return std::unexpected(std::string("Aufnahme läuft bereits"));
    phase_ = Phase::Opening;
  }
  // The device is opened without the lock: a stop or a question meanwhile does not wait for it.
  std::expected<Opened, std::string> opened = std::unexpected(std::string());
  try {
    const auto began = std::chrono::steady_clock::now();
    select_device(audio_device);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    opened = open_default_input_in_time(std::clamp(start_wait - spent, select_wait, open_wait));
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::Idle;
    }
    opened_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    if (opened) {
      phase_ = Phase::Capturing;
      stream_ = std::make_unique<AudioStream>(std::move(opened->stream));
      {
        std::lock_guard cell(SHARED_BUFFER.mutex);
        SHARED_BUFFER.value = std::move(opened->buffer);
      }
      std::lock_guard cell(AUDIO_LEVEL.mutex);
      AUDIO_LEVEL.value = std::move(opened->level);
    } else {
      phase_ = Phase::Idle;
    }
  }
  opened_.notify_all();
  if (!opened) return std::unexpected(std::move(opened.error()));
  log()->info("Audio-Aufnahme gestartet (16kHz, Mono, f32)");
  return {};
}

std::expected<std::vector<float>, std::string> Capture::stop() {
  std::unique_ptr<AudioStream> stream;
  std::shared_ptr<SampleBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Capturing) {
      phase_ = Phase::Idle;
      stream = std::move(stream_);
      {
        std::lock_guard cell(SHARED_BUFFER.mutex);
        buffer = std::move(SHARED_BUFFER.value);
      }
      std::lock_guard cell(AUDIO_LEVEL.mutex);
      AUDIO_LEVEL.value.reset();
    }
  }
  stream.reset();  // stops the capture and joins its thread: no chunk comes after this
  std::vector<float> samples;
  if (buffer) {
    std::lock_guard lock(buffer->mutex);
    samples = std::move(buffer->samples);
  }

  log()->info("Audio-Aufnahme gestoppt. {} Samples ({:.1f}s)", samples.size(),
              static_cast<float>(samples.size()) / static_cast<float>(TARGET_SAMPLE_RATE));
  if (samples.empty()) return std::unexpected(std::string("Keine Audio-Daten aufgenommen"));
  return samples;
}

bool Capture::active() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::Capturing;
}

float get_audio_level() {
  std::lock_guard lock(AUDIO_LEVEL.mutex);
  if (!AUDIO_LEVEL.value) return 0.0f;
  return std::bit_cast<float>(AUDIO_LEVEL.value->load(std::memory_order_relaxed));
}

}  // namespace murrelix::audio
