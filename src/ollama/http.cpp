#include "ollama/http.hpp"

#include <algorithm>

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

std::string excerpt(std::string_view bytes) {
  std::string text = body_text(bytes.substr(0, kExcerptBytes));
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < kExcerptChars; ++chars) (void)support::next_code_point(text, at);
  if (at < text.size() || bytes.size() > kExcerptBytes) {
    text.resize(at);
    text += "\u2026";
  }
  return text;
}

bool keep_for_excerpt(std::string& held, std::string_view piece) {
  // One byte more than the excerpt reads shows that there was more.
  held.append(piece.substr(0, std::min(piece.size(), kExcerptBytes + 1 - std::min(held.size(), kExcerptBytes + 1))));
  return held.size() <= kExcerptBytes;
}

bool BoundedBody::append(std::string_view piece) {
  if (piece.size() > limit_ - bytes_.size()) {
    too_large_ = true;
    return false;
  }
  bytes_.append(piece);
  return true;
}

bool LineReader::feed(std::string_view piece, const LineFn& on_line) {
  if (too_long_) return false;
  buffer_.append(piece);
  std::size_t start = 0;
  bool go_on = true, long_line = false;
  for (std::size_t nl; go_on && (nl = buffer_.find('\n', searched_)) != std::string::npos;) {
    if (nl - start > max_line_) {
      long_line = true;
      break;
    }
    go_on = on_line(std::string_view(buffer_).substr(start, nl + 1 - start));
    start = searched_ = nl + 1;
  }
  // A line past the bound, finished or not, ends the reading: its rest is not kept.
  if (go_on && (long_line || buffer_.size() - start > max_line_)) {
    too_long_ = true;
    go_on = false;
  }
  buffer_.erase(0, start);
  searched_ = go_on ? buffer_.size() : 0;
  return go_on;
}

bool LineReader::finish(const LineFn& on_line) {
  if (too_long_) return false;
  if (buffer_.empty()) return true;
  std::string last = std::move(buffer_);
  buffer_.clear();
  searched_ = 0;
  return on_line(last);
}

}  // namespace murrelix::ollama::detail
