#include "audio/capture.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace murrelix::audio::capture {

namespace {

// ALSA prints probe failures on stderr by default; every failure here becomes a value instead.
void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa_error); });
}

std::string backend(int err) { return std::string(text::backend_prefix) + snd_strerror(err); }

bool gone(int err) { return err == -ENODEV || err == -ENOENT || err == -ENXIO; }

// Opening errors: a missing or unplugged device reads as gone, everything else as the
// sound system's own text.
std::string open_error(int err) { return gone(err) ? std::string(text::device_gone) : backend(err); }

std::string build_error(int err) {
  if (gone(err)) return std::string(text::device_gone);
  if (err == -EINVAL) return std::string(text::config_not_supported);
  return backend(err);
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const {
    if (pcm) snd_pcm_close(pcm);
  }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

int open_capture(const std::string& name, PcmPtr& out) {
  silence_alsa();
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return err;
  out.reset(pcm);
  return 0;
}

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return SND_PCM_FORMAT_S8;
    case SampleFormat::U8: return SND_PCM_FORMAT_U8;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::I24: return SND_PCM_FORMAT_S24;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32;
    case SampleFormat::U32: return SND_PCM_FORMAT_U32;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::F64: return SND_PCM_FORMAT_FLOAT64;
    case SampleFormat::Other: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// The device's natural formats first: what microphones deliver, then the rest.
constexpr SampleFormat format_preference[] = {SampleFormat::I16, SampleFormat::F32, SampleFormat::U16,
                                              SampleFormat::I32, SampleFormat::I24, SampleFormat::F64,
                                              SampleFormat::U32, SampleFormat::I8,  SampleFormat::U8};

}  // namespace

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::U8: return "u8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::U32: return "u32";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::Other: break;
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Streams

struct InputStream::Impl {
  PcmPtr pcm;
  unsigned channels = 1;
  snd_pcm_uframes_t period = 1024;
  std::size_t frame_bytes = 2;
  std::function<void(const void* data, std::size_t samples)> deliver;
  ErrorCallback error;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex end_mutex;
  std::condition_variable end_cv;
  bool read_ended = false;  // run() has returned: no chunk comes after this
  bool closed = false;      // and the device is closed

  // The sound server's client library can hang inside a call: for good when the server dies
  // (its connection thread waits, holding the stream's lock, for a block the stream still reads
  // from), for its half-minute time-out per call when the server is frozen. So the device is
  // closed on the capture thread, which owns it from play() on, and the owner waits for that
  // thread only this long before leaving it to end on its own: a stop never hangs, and nothing
  // that comes after it waits for the sound server.
  static constexpr auto end_wait = std::chrono::seconds(3);
  // A server that answers closes a stream in milliseconds; a close that takes longer than this
  // goes on without the owner.
  static constexpr auto close_wait = std::chrono::seconds(1);

  // Wakes the capture thread and waits, within the bounds above, until it has stopped reading
  // and closed the device; then lets it go.
  void finish() {
    if (!thread.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + end_wait;
    stopping = true;
    std::uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    std::unique_lock lock(end_mutex);
    if (!end_cv.wait_until(lock, deadline, [this] { return read_ended; })) {
      lock.unlock();
      report(backend(-ETIMEDOUT));
      thread.detach();
      return;
    }
    const bool done = end_cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + close_wait),
                                        [this] { return closed; });
    lock.unlock();
    if (done)
      thread.join();
    else
      thread.detach();
  }

  // The capture thread holds its own reference: whichever of it and the owner lets go last
  // frees this.
  static void thread_main(const std::shared_ptr<Impl>& self) {
    self->run();
    self->mark(self->read_ended);
    self->close_device();
    self->mark(self->closed);
  }

  void mark(bool& flag) {
    {
      std::lock_guard lock(end_mutex);
      flag = true;
    }
    end_cv.notify_all();
  }

  void close_device() {
    if (pcm) snd_pcm_drop(pcm.get());
    pcm.reset();
  }

  // Once a capture thread has run, it has closed the device before this runs.
  ~Impl() {
    close_device();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void report(const std::string& description) {
    if (error) error(description);
  }

  // Recovers from an overrun or a suspend; false when the stream cannot go on.
  bool recover(int err) {
    if (gone(err)) {
      report(std::string(text::device_gone));
      return false;
    }
    report(backend(err));
    if (err == -ESTRPIPE) {
      int r;
      while ((r = snd_pcm_resume(pcm.get())) == -EAGAIN) ::usleep(10000);
      if (r == 0) return true;
    }
    if (snd_pcm_prepare(pcm.get()) < 0) return false;
    return snd_pcm_start(pcm.get()) >= 0;
  }

  void run() {
    int count = snd_pcm_poll_descriptors_count(pcm.get());
    if (count < 0) count = 0;
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    std::vector<std::uint64_t> storage((period * frame_bytes + 7) / 8);
    auto* data = storage.data();
    for (;;) {
      fds[0] = {wake_fd, POLLIN, 0};
      int filled = snd_pcm_poll_descriptors(pcm.get(), fds.data() + 1, static_cast<unsigned>(count));
      if (filled < 0) filled = 0;
      if (::poll(fds.data(), static_cast<nfds_t>(filled) + 1, -1) < 0) {
        if (errno == EINTR) continue;
        report(backend(-errno));
        return;
      }
      if (fds[0].revents) return;
      unsigned short revents = 0;
      int polled = snd_pcm_poll_descriptors_revents(pcm.get(), fds.data() + 1, static_cast<unsigned>(filled), &revents);
      if (polled == -EINTR || polled == -EAGAIN) continue;
      if (polled < 0) {
        // The stream is dead (the sound server behind a plugin PCM went away): its descriptor
        // stays readable, so report once and stop reading instead of polling it again.
        report(gone(polled) ? std::string(text::device_gone) : backend(polled));
        return;
      }
      if (revents & POLLERR) {
        snd_pcm_state_t st = snd_pcm_state(pcm.get());
        int err = st == SND_PCM_STATE_XRUN        ? -EPIPE
                  : st == SND_PCM_STATE_SUSPENDED ? -ESTRPIPE
                  : st == SND_PCM_STATE_DISCONNECTED ? -ENODEV
                                                     : -EIO;
        if (!recover(err)) return;
        continue;
      }
      if (!(revents & POLLIN)) continue;
      // A device without a clock (ALSA's null) never runs dry; stop still gets through.
      while (!stopping.load(std::memory_order_relaxed)) {
        snd_pcm_sframes_t got = snd_pcm_readi(pcm.get(), data, period);
        if (got == -EAGAIN) break;
        if (got == -EINTR) continue;
        if (got < 0) {
          if (!recover(static_cast<int>(got))) return;
          break;
        }
        if (got == 0) break;
        try {
          deliver(data, static_cast<std::size_t>(got) * channels);
        } catch (const std::exception& e) {
          // Out of memory for the samples: end this capture, not the program.
          report(std::string(text::backend_prefix) + e.what());
          return;
        }
        if (static_cast<snd_pcm_uframes_t>(got) < period) break;
      }
    }
  }
};

InputStream::InputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputStream::~InputStream() { impl_->finish(); }

std::expected<void, std::string> InputStream::play() {
  if (impl_->thread.joinable()) return {};
  int err = snd_pcm_start(impl_->pcm.get());
  if (err < 0) {
    if (gone(err)) return std::unexpected(std::string(text::device_gone_start));
    return std::unexpected(backend(err));
  }
  try {
    impl_->thread = std::thread([impl = impl_] { Impl::thread_main(impl); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(text::backend_prefix) + e.what());
  }
  return {};
}

namespace {

std::expected<std::unique_ptr<InputStream::Impl>, std::string> build_stream(
    const std::string& pcm_name, const StreamConfig& config, SampleFormat format, std::size_t sample_bytes,
    ErrorCallback error) {
  auto impl = std::make_unique<InputStream::Impl>();
  if (int err = open_capture(pcm_name, impl->pcm); err < 0) return std::unexpected(open_error(err));
  snd_pcm_t* pcm = impl->pcm.get();

  snd_pcm_hw_params_t* raw = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&raw); err < 0) return std::unexpected(backend(err));
  HwParamsPtr hw(raw);
  if (int err = snd_pcm_hw_params_any(pcm, hw.get()); err < 0) return std::unexpected(build_error(err));
  if (int err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED); err < 0)
    return std::unexpected(build_error(err));
  if (int err = snd_pcm_hw_params_set_format(pcm, hw.get(), alsa_format(format)); err < 0)
    return std::unexpected(build_error(err));
  if (int err = snd_pcm_hw_params_set_channels(pcm, hw.get(), config.channels); err < 0)
    return std::unexpected(build_error(err));
  if (int err = snd_pcm_hw_params_set_rate(pcm, hw.get(), config.sample_rate, 0); err < 0)
    return std::unexpected(build_error(err));
  // ALSA's own pick for plugin PCMs is the largest buffer (over 20 s through the sound server's
  // plugin), which delivers in rare huge bursts and starves the capture; ask for short periods
  // instead and let the device round them.
  unsigned buffer_us = 200000, period_us = 20000;
  int dir_near = 0;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_us, &dir_near);
  dir_near = 0;
  snd_pcm_hw_params_set_period_time_near(pcm, hw.get(), &period_us, &dir_near);
  if (int err = snd_pcm_hw_params(pcm, hw.get()); err < 0) return std::unexpected(build_error(err));

  snd_pcm_uframes_t period = 0;
  int dir = 0;
  if (snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir) < 0 || period == 0) period = 1024;
  impl->period = period;
  impl->channels = config.channels;
  impl->frame_bytes = sample_bytes * config.channels;
  impl->error = std::move(error);

  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return std::unexpected(backend(-errno));
  if (int err = snd_pcm_prepare(pcm); err < 0) return std::unexpected(build_error(err));
  return impl;
}

template <typename T>
std::expected<std::unique_ptr<InputStream::Impl>, std::string> build_typed(const std::string& pcm_name,
                                                                          const StreamConfig& config,
                                                                          SampleFormat format, DataCallback<T> data,
                                                                          ErrorCallback error) {
  auto impl = build_stream(pcm_name, config, format, sizeof(T), std::move(error));
  if (!impl) return impl;
  (*impl)->deliver = [data = std::move(data)](const void* p, std::size_t samples) {
    data(std::span<const T>(static_cast<const T*>(p), samples));
  };
  return impl;
}

}  // namespace

std::expected<std::unique_ptr<InputStream>, std::string> Device::build_input_stream_f32(
    const StreamConfig& config, DataCallback<float> data, ErrorCallback error) const {
  auto impl = build_typed<float>(pcm_name_, config, SampleFormat::F32, std::move(data), std::move(error));
  if (!impl) return std::unexpected(impl.error());
  return std::unique_ptr<InputStream>(new InputStream(std::move(*impl)));
}

std::expected<std::unique_ptr<InputStream>, std::string> Device::build_input_stream_i16(
    const StreamConfig& config, DataCallback<std::int16_t> data, ErrorCallback error) const {
  auto impl = build_typed<std::int16_t>(pcm_name_, config, SampleFormat::I16, std::move(data), std::move(error));
  if (!impl) return std::unexpected(impl.error());
  return std::unique_ptr<InputStream>(new InputStream(std::move(*impl)));
}

std::expected<std::unique_ptr<InputStream>, std::string> Device::build_input_stream_u16(
    const StreamConfig& config, DataCallback<std::uint16_t> data, ErrorCallback error) const {
  auto impl = build_typed<std::uint16_t>(pcm_name_, config, SampleFormat::U16, std::move(data), std::move(error));
  if (!impl) return std::unexpected(impl.error());
  return std::unique_ptr<InputStream>(new InputStream(std::move(*impl)));
}

// ---------------------------------------------------------------------------------------------
// Configurations

std::expected<SupportedStreamConfig, std::string> Device::default_input_config() const {
  PcmPtr pcm;
  if (int err = open_capture(pcm_name_, pcm); err < 0) return std::unexpected(open_error(err));
  snd_pcm_hw_params_t* raw = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&raw); err < 0) return std::unexpected(backend(err));
  HwParamsPtr hw(raw);
  if (int err = snd_pcm_hw_params_any(pcm.get(), hw.get()); err < 0) {
    if (gone(err)) return std::unexpected(std::string(text::device_gone));
    return std::unexpected(backend(err));
  }
  if (snd_pcm_hw_params_test_access(pcm.get(), hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
    return std::unexpected(std::string(text::stream_type_not_supported));

  SupportedStreamConfig out;
  bool have_format = false;
  for (SampleFormat f : format_preference) {
    if (snd_pcm_hw_params_test_format(pcm.get(), hw.get(), alsa_format(f)) == 0) {
      out.sample_format = f;
      have_format = true;
      break;
    }
  }
  if (!have_format) return std::unexpected(std::string(text::stream_type_not_supported));

  unsigned cmin = 0, cmax = 0;
  if (snd_pcm_hw_params_get_channels_min(hw.get(), &cmin) < 0 ||
      snd_pcm_hw_params_get_channels_max(hw.get(), &cmax) < 0 || cmax == 0)
    return std::unexpected(std::string(text::stream_type_not_supported));
  // Stereo where offered; plugin PCMs offer up to 32 channels of the same upmixed signal.
  unsigned channels = (cmin <= 2 && 2 <= cmax) ? 2 : (cmin == 0 ? 1 : cmin);
  out.channels = static_cast<std::uint16_t>(channels > 65535 ? 65535 : channels);

  unsigned rmin = 0, rmax = 0;
  int dir = 0;
  if (snd_pcm_hw_params_get_rate_min(hw.get(), &rmin, &dir) < 0 ||
      snd_pcm_hw_params_get_rate_max(hw.get(), &rmax, &dir) < 0 || rmax == 0)
    return std::unexpected(std::string(text::stream_type_not_supported));
  if (rmin <= 48000 && 48000 <= rmax)
    out.sample_rate = 48000;
  else if (rmin <= 44100 && 44100 <= rmax)
    out.sample_rate = 44100;
  else
    out.sample_rate = rmax < 44100 ? rmax : rmin;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Host

Host Host::default_host() {
  silence_alsa();
  // ALSA reads its configuration once per process, and what `default` means depends on whether a
  // sound server ran at that moment (the server's configuration hook). Reading it anew for each
  // host makes a server that started (or stopped) since then count. Streams and opens running
  // on other threads hold their own reference to the tree they were made from.
  snd_config_update_free_global();
  return Host{};
}

std::optional<Device> Host::default_input_device() const {
  PcmPtr pcm;
  if (open_capture("default", pcm) < 0) return std::nullopt;
  return Device("default");
}

namespace {

// A JACK PCM is a client of another sound server: opening one prints the JACK library's
// complaints on stderr and, with some plugin versions, starts a JACK server. The listing does not
// probe it; capture itself always goes through `default`.
bool is_jack_pcm(const char* name) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) return false;
  bool jack = false;
  snd_config_t* def = nullptr;
  if (snd_config_search_definition(top, "pcm", name, &def) >= 0) {
    snd_config_t* type = nullptr;
    const char* id = nullptr;
    if (snd_config_search(def, "type", &type) >= 0 && snd_config_get_string(type, &id) >= 0)
      jack = std::string_view(id) == "jack";
    snd_config_delete(def);
  }
  snd_config_unref(top);
  return jack;
}

}  // namespace

std::expected<std::vector<Device>, std::string> Host::input_devices() const {
  void** hints = nullptr;
  if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return std::unexpected(backend(err));
  std::vector<Device> out;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    bool output_only = ioid && std::string_view(ioid) == "Output";
    if (name && !output_only && !is_jack_pcm(name)) {
      PcmPtr pcm;
      if (open_capture(name, pcm) == 0) out.emplace_back(name);
    }
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return out;
}

}  // namespace murrelix::audio::capture
