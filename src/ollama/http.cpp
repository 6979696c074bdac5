#include "ollama/http.hpp"

#include "support/text.hpp"

#include "support/curl.hpp"
#include "support/files.hpp"

namespace murrelix::ollama::detail {
namespace {

struct Transfer {
  const support::Curl* curl;
  CURL* handle;
  const BodyFn* on_body;
  bool received = false;
  bool stopped = false;
  long status = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {  // 1xx interim answers are not the response
      t->received = true;
      t->status = status;
    }
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->received) {
    t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    t->received = true;
  }
  if (!(*t->on_body)(t->status, std::string_view(data, size * count))) {
    t->stopped = true;
    return 0;
  }
  return size * count;
}

}  // namespace

std::expected<Client, std::string> Client::create(long timeout_secs) {
  auto curl = support::curl();
  if (!curl) return std::unexpected(curl.error());
  CURL* h = (*curl)->easy_init();
  if (h == nullptr) return std::unexpected(std::string("HTTP-Client konnte nicht erstellt werden"));
  return Client(*curl, h, timeout_secs);
}

Client::Client(Client&& other) noexcept
    : curl_(other.curl_), handle_(other.handle_), timeout_secs_(other.timeout_secs_) {
  other.handle_ = nullptr;
}

Client::~Client() {
  if (handle_ != nullptr) curl_->easy_cleanup(handle_);
}

Response Client::send(std::string_view method, const std::string& url, const std::string* json_body,
                      const BodyFn& on_body) {
  CURL* h = handle_;
  const support::Curl& c = *curl_;
  Transfer t{curl_, h, &on_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_TIMEOUT, timeout_secs_);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_PROXY, "");
  c.easy_setopt(h, CURLOPT_NOPROXY, "*");
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (json_body != nullptr) {
    headers = c.slist_append(headers, "Content-Type: application/json");
    c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    c.easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  } else {
    c.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const std::string custom(method == "GET" || method == "POST" ? std::string_view{} : method);
  c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom.empty() ? nullptr : custom.c_str());

  CURLcode rc = c.easy_perform(h);
  c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  c.slist_free_all(headers);

  Response r;
  r.received = t.received;
  r.status = t.status;
  if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
    r.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(c.easy_strerror(rc));
  }
  return r;
}

std::string body_text(std::string_view bytes) { return support::lossy_utf8(bytes); }

bool LineReader::feed(std::string_view piece, const LineFn& on_line) {
  buffer_.append(piece);
  std::size_t start = 0;
  bool go_on = true;
  for (std::size_t nl; go_on && (nl = buffer_.find('\n', searched_)) != std::string::npos;) {
    go_on = on_line(std::string_view(buffer_).substr(start, nl + 1 - start));
    start = searched_ = nl + 1;
  }
  buffer_.erase(0, start);
  searched_ = go_on ? buffer_.size() : 0;
  return go_on;
}

bool LineReader::finish(const LineFn& on_line) {
  if (buffer_.empty()) return true;
  std::string last = std::move(buffer_);
  buffer_.clear();
  searched_ = 0;
  return on_line(last);
}

}  // namespace murrelix::ollama::detail
