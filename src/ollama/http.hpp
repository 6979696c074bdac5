#pragma once
// One libcurl easy handle per operation: the total time-out is the only behaviour set on it,
// besides never going through a proxy (the server is on loopback and dictated text must not
// leave the machine).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef void CURL;

namespace murrelix::support {
struct Curl;
}

namespace murrelix::ollama::detail {

struct Response {
  bool received = false;              // a final status line and its headers arrived
  long status = 0;
  std::optional<std::string> error;   // the client's text when the transfer failed
};

// Called for each piece of the body with the response status; returning false ends the
// transfer there without it counting as a failure.
using BodyFn = std::function<bool(long status, std::string_view piece)>;

// Cuts a streamed body into lines; each byte is searched for the line feed only once, so a long
// line arriving in many pieces costs no more than a short one.
class LineReader {
 public:
  using LineFn = std::function<bool(std::string_view line)>;
  // Hands each line the piece completes (with its line feed) to on_line; false from it stops.
  bool feed(std::string_view piece, const LineFn& on_line);
  // Hands over an unfinished last line, if there is one.
  bool finish(const LineFn& on_line);

 private:
  std::string buffer_;
  std::size_t searched_ = 0;  // bytes of buffer_ known to hold no line feed
};

class Client {
 public:
  static std::expected<Client, std::string> create(long timeout_secs);
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  ~Client();

  // method "GET", "POST" or "DELETE"; a JSON body when json_body is set.
  Response send(std::string_view method, const std::string& url, const std::string* json_body,
                const BodyFn& on_body);

 private:
  Client(const support::Curl* curl, CURL* handle, long timeout_secs)
      : curl_(curl), handle_(handle), timeout_secs_(timeout_secs) {}
  const support::Curl* curl_;
  CURL* handle_;
  long timeout_secs_;
};

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// A body as text: invalid UTF-8 sequences become U+FFFD.
std::string body_text(std::string_view bytes);

}  // namespace murrelix::ollama::detail
