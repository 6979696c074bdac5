#pragma once
// JSON records: strict parsing (duplicate keys rejected, whole text only), the two written forms,
// typed value readers with serde-style messages, and a record reader for object and array forms.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace murrelix::support {

using Json = nlohmann::ordered_json;

// Parses text that must hold exactly one JSON value with only white space around it, in time
// and memory linear in the text. A key given twice in one object, nesting deeper than 128
// levels and a number beyond the range of a double are errors.
std::expected<Json, std::string> parse_strict(std::string_view text);

// Pretty form: two-space indent, no final line break. Compact form: no white space.
std::string to_pretty(const Json& value);
std::string to_compact(const Json& value);

// A 32-bit float as JSON in its shortest decimal form (written with ".0" when whole); NaN is
// written as 0.0 and an infinity as the largest finite float of its sign.
Json f32_value(float value);

// Typed readers; errors read like "invalid type: string \"x\", expected u32".
std::expected<std::string, std::string> read_string(const Json& v);
std::expected<bool, std::string> read_bool(const Json& v);
std::expected<std::uint32_t, std::string> read_u32(const Json& v);
std::expected<std::uint64_t, std::string> read_u64(const Json& v);
std::expected<std::int32_t, std::string> read_i32(const Json& v);
std::expected<float, std::string> read_f32(const Json& v);  // "number out of range" beyond f32

// One field of a record: its key and how to store a JSON value into the record being built.
struct Field {
  std::string_view key;
  std::function<std::expected<void, std::string>(const Json&)> read;
};

// The usual field: stores what `read` gives into `out` and marks `seen` when the key is given.
template <typename T, typename Reader>
Field field(std::string_view key, T& out, Reader read, bool* seen = nullptr) {
  return {key, [&out, read, seen](const Json& v) -> std::expected<void, std::string> {
            auto r = read(v);
            if (!r) return std::unexpected(r.error());
            out = std::move(*r);
            if (seen) *seen = true;
            return {};
          }};
}

// A reader for a value that may be null: null reads as nothing, anything else as `read` has it.
template <typename Reader>
auto nullable(Reader read) {
  using T = std::remove_cvref_t<decltype(*read(std::declval<const Json&>()))>;
  return [read](const Json& v) -> std::expected<std::optional<T>, std::string> {
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  };
}

// Reads a record from an object (unknown keys skipped, absent keys keep the caller's defaults)
// or from an array (values by position; more values than fields is an error).
// `what` names the record in messages, e.g. "struct AppSettings".
std::expected<void, std::string> read_record(const Json& v, std::span<const Field> fields,
                                             std::string_view what);

// Describes a value for error messages the way the readers do ("string \"x\"", "integer `-1`").
std::string describe(const Json& v);

}  // namespace murrelix::support
