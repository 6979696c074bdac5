#pragma once
// One libcurl easy handle per operation: the total time-out is the only behaviour set on it,
// besides never going through a proxy (the server is on loopback and dictated text must not
// leave the machine).
#include <cstddef>
#include <cstdint>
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
  explicit LineReader(std::size_t max_line = SIZE_MAX) : max_line_(max_line) {}
  // Hands each line the piece completes (with its line feed) to on_line; false from it stops,
  // as does a line longer than max_line (then too_long()).
  bool feed(std::string_view piece, const LineFn& on_line);
  // Hands over an unfinished last line, if there is one.
  bool finish(const LineFn& on_line);
  bool too_long() const { return too_long_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t searched_ = 0;  // bytes of buffer_ known to hold no line feed
  bool too_long_ = false;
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

// Far above any real answer (a chat answer, the model list, one line of a pull): a body that
// passes it is not the server's and ends its request as a failed one.
inline constexpr std::size_t kMaxBody = std::size_t{8} << 20;
// How many characters of a server's text an error text carries.
inline constexpr std::size_t kExcerptChars = 300;

// A body as text: invalid UTF-8 sequences become U+FFFD.
std::string body_text(std::string_view bytes);

// The start of a text for an error text: its first kExcerptChars characters as body_text reads
// them, followed by "…" when there was more.
std::string excerpt(std::string_view bytes);

// Collects a body up to `limit` bytes; append() says false once the next piece would pass it,
// and the transfer can stop there.
class BoundedBody {
 public:
  explicit BoundedBody(std::size_t limit = kMaxBody) : limit_(limit) {}
  bool append(std::string_view piece);
  bool too_large() const { return too_large_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t limit_;
  std::string bytes_;
  bool too_large_ = false;
};

// Enough of a body for its excerpt (each character takes at most four bytes).
inline constexpr std::size_t kExcerptBytes = 4 * kExcerptChars + 4;

// Keeps the start of a body for its excerpt; false once enough is held, so the rest of the
// body need not be read.
bool keep_for_excerpt(std::string& held, std::string_view piece);

}  // namespace murrelix::ollama::detail
