// Model download over HTTP(S): streamed into "ggml-<name>.tmp", renamed into place when whole.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "support/curl.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "transcribe/text.hpp"
#include "transcribe/transcribe.hpp"

namespace murrelix::transcribe {
namespace {

// Pieces of this size keep memory flat and the number of progress events moderate.
constexpr long receive_buffer_bytes = 256 * 1024;

// Any count other than the piece's length stops the transfer.
#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t stop_transfer = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t stop_transfer = 0xFFFFFFFF;
#endif

void send_event(const EventSink& emit, std::string_view event, const support::Json& payload) {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (...) {
    // A failed event send does not affect the download.
  }
}

// The floor under the rate: at least `rate` bytes per second on average over every window of
// `window` once the connection stands. A rate check that only looks at the last few seconds (as
// libcurl's own does) is reset by each burst, so bursts far apart would keep a download alive
// for ever.
class RateFloor {
 public:
  using Clock = std::chrono::steady_clock;
  RateFloor(std::uint64_t rate, std::chrono::seconds window) : rate_(rate), window_(window) {}

  // Counts the bytes that have arrived.
  void received(std::size_t bytes) { total_ += bytes; }
  std::uint64_t total() const { return total_; }

  // False once the bytes of the last window are fewer than the floor asks for. Called at least
  // once a second; the window's start is known to within a second.
  bool holds(Clock::time_point now) {
    if (samples_.empty() || now - samples_.back().at >= std::chrono::seconds(1)) samples_.push_back({now, total_});
    // The newest sample at least a window old is where the window begins.
    while (samples_.size() > 1 && now - samples_[1].at >= window_) samples_.pop_front();
    const Sample& from = samples_.front();
    if (now - from.at < window_) return true;
    const double seconds = std::chrono::duration<double>(now - from.at).count();
    return static_cast<double>(total_ - from.total) >= static_cast<double>(rate_) * seconds;
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t total;
  };
  std::uint64_t rate_;
  std::chrono::seconds window_;
  std::uint64_t total_ = 0;
  std::deque<Sample> samples_;
};

// Names whose download runs in this process: two downloads of one model would share a file.
std::mutex running_mutex;
std::set<std::string, std::less<>> running;

class RunningGuard {
 public:
  explicit RunningGuard(std::string_view name) : name_(name) {
    std::lock_guard lock(running_mutex);
    acquired_ = running.insert(name_).second;
  }
  ~RunningGuard() {
    if (!acquired_) return;
    std::lock_guard lock(running_mutex);
    running.erase(name_);
  }
  bool acquired() const { return acquired_; }

 private:
  std::string name_;
  bool acquired_ = false;
};

bool is_http_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Only plain digits that the client can count to; anything else (signs, lists, 2^64-1) is no
// length this download can be checked against.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return n;
}

struct Transfer {
  const support::Curl* api = nullptr;
  CURL* curl = nullptr;
  const EventSink* emit = nullptr;
  std::filesystem::path tmp_path;
  int fd = -1;
  bool installed = false;  // renamed into place
  bool head_done = false;
  bool connected = false;
  std::vector<std::string> lengths;  // Content-Length values of the current response head
  std::uint64_t announced = 0;
  std::uint64_t written = 0;
  std::string error;  // set when we stopped the transfer ourselves
  RateFloor floor{static_cast<std::uint64_t>(kMinDownloadRate), std::chrono::seconds(60)};
  std::string floor_text;  // the error when the floor gives way

  // A failed download leaves no temporary file, neither its own (up to a whole model) nor
  // one of an earlier attempt. unlink() never removes a folder in its place.
  ~Transfer() {
    if (fd >= 0) ::close(fd);
    if (!installed && !tmp_path.empty()) ::unlink(tmp_path.c_str());
  }

  // Fails when the head's Content-Length cannot be trusted: the client would take some value
  // of it, or none, and install whatever arrived.
  bool lengths_readable() {
    if (lengths.empty()) return true;
    std::optional<std::uint64_t> first = parse_content_length(lengths.front());
    if (!first) {
      error = "Download fehlgeschlagen: ungültige Content-Length";
      return false;
    }
    for (const auto& v : lengths) {
      if (parse_content_length(v) != first) {
        error = "Download fehlgeschlagen: widersprüchliche Content-Length";
        return false;
      }
    }
    return true;
  }

  // Called once the final response's head is known: status test, length, temporary file.
  bool begin_body() {
    head_done = true;
    long status = 0;
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Only a 200 carries the whole file: 204 has none, 206 a part of it.
    if (status != 200) {
      error = fmt::format("Download fehlgeschlagen: HTTP {}", status);
      return false;
    }
    if (!lengths_readable()) return false;
    curl_off_t length = -1;
    api->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    announced = length > 0 ? static_cast<std::uint64_t>(length) : 0;

    fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = support::os_error_text(errno);
      return false;
    }
    return true;
  }

  bool write_piece(const char* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd, data + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = support::os_error_text(errno);
        return false;
      }
      if (n == 0) {
        error = "failed to write whole buffer";
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    written += len;
    if (announced != 0) {
      auto percent = static_cast<std::uint32_t>(static_cast<double>(written) / static_cast<double>(announced) * 100.0);
      send_event(*emit, "model-download-progress", support::Json(percent));
    }
    return true;
  }

  // Collects the Content-Length fields of each head. The blank line that ends a header block:
  // a 2xx head is the final response, so the temporary file is made now, before any body
  // arrives. Interim responses, redirects being followed and error statuses pass; an error
  // status is reported where its body begins.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t len = size * count;
    self->floor.received(len);
    if (self->head_done) return len;  // trailer fields
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) self->lengths.clear();  // a new response head
    if (starts_with_no_case(line, "content-length:"))
      self->lengths.emplace_back(support::trim(line.substr(std::string_view("content-length:").size()), is_http_space));
    if (line != "\r\n" && line != "\n") return len;
    long status = 0;
    self->api->easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return len;
    return self->begin_body() ? len : 0;
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t len = size * count;
    self->floor.received(len);
    if (!self->head_done && !self->begin_body()) return stop_transfer;
    if (len == 0) return 0;
    return self->write_piece(data, len) ? len : stop_transfer;
  }

  // The floor counts from the connection on; before it the connect time-out rules.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    if (!self->connected) {
      curl_off_t connect_time = 0;
      self->api->easy_getinfo(self->curl, CURLINFO_CONNECT_TIME_T, &connect_time);
      if (connect_time <= 0 && self->floor.total() == 0) return 0;
      self->connected = true;
    }
    if (self->floor.holds(RateFloor::Clock::now())) return 0;
    self->error = self->floor_text;
    return 1;
  }
};

struct CurlHandle {
  const support::Curl* api;
  CURL* h = api->easy_init();
  ~CurlHandle() {
    if (h) api->easy_cleanup(h);
  }
};

}  // namespace

std::expected<void, std::string> download_model(std::string_view name, const EventSink& emit,
                                                std::string_view base_url,
                                                std::chrono::seconds stall_timeout) {
  auto log = support::logger(support::target::transcribe);
  auto models = available_models(base_url);
  const ModelInfo* entry = detail::find_model(models, name);
  if (!entry) return std::unexpected(fmt::format("Unbekanntes Modell: {}", name));

  auto final_path = model_path(entry->name);
  if (detail::file_exists(final_path)) {
    log->info("Modell {} bereits vorhanden", entry->name);
    return {};
  }

  RunningGuard guard(entry->name);
  if (!guard.acquired()) return std::unexpected(fmt::format("Download von {} läuft bereits", entry->name));

  log->info("Lade Modell {} herunter ({} MB)...", entry->name, entry->size_mb);
  send_event(emit, "model-download-start", support::Json(entry->name));

  auto api = support::curl();
  if (!api) return std::unexpected(api.error());
  const support::Curl& c = **api;
  CurlHandle curl{*api};
  if (!curl.h) return std::unexpected(std::string(c.easy_strerror(CURLE_FAILED_INIT)));

  Transfer t;
  t.api = *api;
  t.curl = curl.h;
  t.emit = &emit;
  t.tmp_path = final_path;
  t.tmp_path.replace_extension("tmp");
  const long stall = static_cast<long>(stall_timeout.count());
  t.floor = RateFloor(static_cast<std::uint64_t>(kMinDownloadRate), stall_timeout);
  t.floor_text =
      fmt::format("Download abgebrochen: Der Server sendet seit {} Sekunden weniger als 1 KiB pro Sekunde", stall);

  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(curl.h, CURLOPT_URL, entry->url.c_str());
  c.easy_setopt(curl.h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(curl.h, CURLOPT_MAXREDIRS, 10L);
  // Only web protocols, also after a redirect.
#if LIBCURL_VERSION_NUM >= 0x075500
  c.easy_setopt(curl.h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(curl.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  c.easy_setopt(curl.h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  c.easy_setopt(curl.h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  c.easy_setopt(curl.h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(curl.h, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT, stall);
  c.easy_setopt(curl.h, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(curl.h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  c.easy_setopt(curl.h, CURLOPT_XFERINFODATA, &t);
  c.easy_setopt(curl.h, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  c.easy_setopt(curl.h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(curl.h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT head is no response head
  c.easy_setopt(curl.h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  c.easy_setopt(curl.h, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  c.easy_setopt(curl.h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = c.easy_perform(curl.h);
  if (rc != CURLE_OK) {
    if (!t.error.empty()) return std::unexpected(t.error);
    // No overall time limit is set: a time-out after the connection (a TLS handshake that
    // hangs) falls under the floor too.
    curl_off_t connected = 0;
    c.easy_getinfo(curl.h, CURLINFO_CONNECT_TIME_T, &connected);
    if (rc == CURLE_OPERATION_TIMEDOUT && connected > 0) return std::unexpected(t.floor_text);
    if (rc == CURLE_PARTIAL_FILE && t.announced != 0)
      return std::unexpected(fmt::format("Download unvollständig: {} von {} Bytes", t.written, t.announced));
    return std::unexpected(std::string(errbuf[0] ? errbuf : c.easy_strerror(rc)));
  }
  // An empty body never reached the data callback.
  if (!t.head_done && !t.begin_body()) return std::unexpected(t.error);
  if (t.announced != 0 && t.written < t.announced)
    return std::unexpected(fmt::format("Download unvollständig: {} von {} Bytes", t.written, t.announced));

  // Our writes go straight to the file (no user-space buffer); closing reports a late error.
  int fd = t.fd;
  t.fd = -1;
  if (::close(fd) != 0) return std::unexpected(support::os_error_text(errno));

  // Whatever the server sent, only a file the recognition can load becomes the model.
  if (auto checked = check_model_file(t.tmp_path); !checked)
    return std::unexpected(fmt::format("Heruntergeladene Datei ist kein gültiges Modell: {}", checked.error().reason));

  if (::rename(t.tmp_path.c_str(), final_path.c_str()) != 0) return std::unexpected(support::os_error_text(errno));
  t.installed = true;

  send_event(emit, "model-download-complete", support::Json(entry->name));
  log->info("Modell {} erfolgreich heruntergeladen", entry->name);
  return {};
}

}  // namespace murrelix::transcribe
