#include "support/json.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace murrelix::support {

namespace {

constexpr std::size_t max_depth = 128;
// Up to this many keys a repeated key is found by scanning the object; beyond, by a hash set.
constexpr std::size_t scan_keys = 16;

// Walks the text for the library's parser and remembers how far it has read, so that the
// builder's own errors can name a line and column.
class TrackedIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIterator(const char* at, const char** read_up_to) : at_(at), read_up_to_(read_up_to) {}

  reference operator*() const { return *at_; }
  TrackedIterator& operator++() {
    *read_up_to_ = ++at_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** read_up_to_;
};

std::string at_position(std::string_view what, std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format("{} at line {} column {}", what, line, offset - line_start + 1);
}

// Builds the value from the parser's events. Each value is moved at most twice (an object's
// members once more when the object is built) and each key is checked against its object's
// keys in constant time, so time and memory stay linear in the text.
class StrictBuilder {
 public:
  explicit StrictBuilder(std::string_view text) : text_(text), read_up_to_(text.data()) {}

  const char** read_up_to() { return &read_up_to_; }
  Json& result() { return root_; }
  const std::string& error() const { return error_; }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Json(v)); }
  // The library itself rejects a number beyond the range of a double.
  bool number_float(double v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = frames_.back();
    const auto& members = f.members;
    if (!f.index && members.size() >= scan_keys) {
      f.index = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& m : members) f.index->insert(m.first);
    }
    bool repeated = f.index ? !f.index->insert(k).second
                            : std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
    if (repeated) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  struct Frame {
    bool is_object;
    Json::array_t items;
    // An object's members are gathered here and become the object when it closes: the
    // object's own insert would search it again for each key.
    std::vector<std::pair<std::string, Json>> members;
    std::string key;  // of the member being read, in an object
    std::unique_ptr<std::unordered_set<std::string>> index;  // once the object is large
  };

  std::size_t offset() const { return static_cast<std::size_t>(read_up_to_ - text_.data()); }

  bool fail(std::string_view what, std::size_t at) {
    error_ = at_position(what, text_, at);
    return false;
  }

  bool open(bool is_object) {
    // The opening bracket is the last character read.
    if (frames_.size() >= max_depth) return fail("recursion limit exceeded", offset() - 1);
    frames_.push_back(Frame{is_object, {}, {}, {}, nullptr});
    return true;
  }

  bool close() {
    Frame& f = frames_.back();
    Json done = f.is_object ? Json(Json::object_t(std::make_move_iterator(f.members.begin()),
                                                  std::make_move_iterator(f.members.end())))
                            : Json(std::move(f.items));
    frames_.pop_back();
    return put(std::move(done));
  }

  bool put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.is_object) f.members.emplace_back(std::move(f.key), std::move(v));
    else f.items.push_back(std::move(v));
    return true;
  }

  std::string_view text_;
  const char* read_up_to_;
  std::vector<Frame> frames_;
  Json root_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  // The library skips a byte-order mark; only JSON white space may surround the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  StrictBuilder builder(text);
  TrackedIterator first(text.data(), builder.read_up_to()), last(text.data() + text.size(), builder.read_up_to());
  if (!Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false))
    return std::unexpected(builder.error());
  // The library's lexer takes a NUL byte for the end of the input; a NUL inside a string is
  // already an error there, so one found now follows the value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(at_position("trailing characters", text, nul));
  return std::move(builder.result());
}

std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json f32_value(float value) {
  // JSON has no infinity or NaN, and null would make the record unreadable.
  if (std::isnan(value)) value = 0.0f;
  if (std::isinf(value)) value = std::copysign(std::numeric_limits<float>::max(), value);
  // The shortest text that reads back as the same float, widened so the double keeps that text.
  return std::stod(fmt::format("{}", value));
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

namespace {
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

template <typename T>
std::expected<T, std::string> read_integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    }
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(v, name));
}
}  // namespace

std::expected<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
std::expected<std::uint32_t, std::string> read_u32(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, std::string> read_u64(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::expected<std::int32_t, std::string> read_i32(const Json& v) { return read_integer<std::int32_t>(v, "i32"); }
std::expected<float, std::string> read_f32(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  auto f = static_cast<float>(v.get<double>());
  if (!std::isfinite(f)) return std::unexpected(std::string("number out of range"));
  return f;
}

std::expected<void, std::string> read_record(const Json& v, std::span<const Field> fields,
                                             std::string_view what) {
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      for (const auto& field : fields) {
        if (field.key != key) continue;
        if (auto r = field.read(value); !r) return r;
        break;
      }
    }
    return {};
  }
  if (v.is_array()) {
    if (v.size() > fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", v.size(), what,
                                         fields.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = fields[i].read(v[i]); !r) return r;
    return {};
  }
  return std::unexpected(invalid_type(v, what));
}

}  // namespace murrelix::support
