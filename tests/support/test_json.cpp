/*
 * Tests the JSON helpers. Strict parsing refuses trailing text, duplicate keys at any depth, byte
 * order marks, nesting past 128 levels and numbers a double cannot hold. The compact and pretty
 * writers keep key order. `f32_value` writes the shortest form of a float. The typed readers check
 * JSON type and range, and `read_record` fills bound fields from an object by key or from an array
 * by position. Error texts are compared exactly.
 */
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "support/json.hpp"

using namespace murrelix::support;

// Whitespace around the value is allowed. Duplicate keys are refused at any depth, but siblings
// may repeat a key. Empty text and text starting with a byte order mark are refused.
TEST(Json, StrictParse) {
  EXPECT_TRUE(parse_strict(" {\"a\":1}\n\t"));
  EXPECT_FALSE(parse_strict("{\"a\":1} x"));
  EXPECT_FALSE(parse_strict("{\"a\":1,\"a\":2}"));
  EXPECT_FALSE(parse_strict("{\"o\":{\"b\":1,\"b\":1}}"));
  EXPECT_TRUE(parse_strict("[{\"b\":1},{\"b\":1}]"));  // same key in sibling objects is fine
  EXPECT_FALSE(parse_strict(""));
  EXPECT_FALSE(parse_strict("\xEF\xBB\xBF{}"));
}

TEST(Json, WrittenForms) {
  Json j = Json::object();
  j["b"] = "ü\"\n";
  j["a"] = -1;
  // Keys keep insertion order, so `"b"` comes before `"a"`. Non-ASCII text is written as is, and
  // only the quote and newline are escaped.
  EXPECT_EQ(to_compact(j), "{\"b\":\"ü\\\"\\n\",\"a\":-1}");
  EXPECT_EQ(to_pretty(j), "{\n  \"b\": \"ü\\\"\\n\",\n  \"a\": -1\n}");
}

TEST(Json, F32ShortestForm) {
  struct Case { float in; const char* out; };
  // Each float is written in the shortest decimal that reads back to the same float, with `.0`
  // added to whole numbers. So `1.3f` prints as `1.3` and not with its full binary expansion.
  for (auto c : {Case{0.1f, "0.1"}, Case{2.0f, "2.0"}, Case{2.25f, "2.25"}, Case{1.3f, "1.3"},
                 Case{0.0f, "0.0"}, Case{123456.7f, "123456.7"}})
    EXPECT_EQ(to_compact(f32_value(c.in)), c.out) << c.in;
}

TEST(Json, IntegerReaders) {
  EXPECT_EQ(read_u32(Json::parse("4294967295")).value(), 4294967295u);
  EXPECT_FALSE(read_u32(Json::parse("4294967296")));
  EXPECT_FALSE(read_u32(Json::parse("-1")));
  // Only plain integer tokens count: `300.0` and `3e2` are refused even though both equal 300.
  EXPECT_FALSE(read_u32(Json::parse("300.0")));
  EXPECT_FALSE(read_u32(Json::parse("3e2")));
  EXPECT_EQ(read_i32(Json::parse("-2147483648")).value(), INT32_MIN);
  EXPECT_FALSE(read_i32(Json::parse("2147483648")));
  EXPECT_FALSE(read_u64(Json::parse("\"1\"")));
  // Error texts name the JSON type found and the type expected.
  EXPECT_EQ(read_u32(Json::parse("null")).error(), "invalid type: null, expected u32");
}

TEST(Json, RecordObjectAndArrayForms) {
  std::string a = "x";
  bool b = false;
  const Field fields[] = {
      {"a", [&](const Json& v) -> std::expected<void, std::string> {
         auto r = read_string(v);
         if (!r) return std::unexpected(r.error());
         a = *r;
         return {};
       }},
      {"b", [&](const Json& v) -> std::expected<void, std::string> {
         auto r = read_bool(v);
         if (!r) return std::unexpected(r.error());
         b = *r;
         return {};
       }},
  };
  // The object form skips the unknown key `zz` and leaves the absent `a` at its old value `"x"`.
  EXPECT_TRUE(read_record(Json::parse(R"({"zz":{"n":[1]},"b":true})"), fields, "struct T"));
  EXPECT_EQ(a, "x");
  EXPECT_TRUE(b);
  // The array form assigns by position. A shorter array leaves later fields untouched, while an
  // extra element fails.
  EXPECT_TRUE(read_record(Json::parse(R"(["y"])"), fields, "struct T"));
  EXPECT_EQ(a, "y");
  EXPECT_FALSE(read_record(Json::parse(R"(["y",true,1])"), fields, "struct T"));
  EXPECT_FALSE(read_record(Json::parse(R"({"b":"no"})"), fields, "struct T"));
  EXPECT_FALSE(read_record(Json::parse("3"), fields, "struct T"));
}

namespace {
// `depth` opening brackets followed by `depth` closing ones; for example, `nested(2)` is `[[]]`.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
}  // namespace

TEST(Json, NestingDeeperThan128IsAnError) {
  EXPECT_TRUE(parse_strict(nested(128)));
  // The error points at the bracket that opens level 129.
  EXPECT_EQ(parse_strict(nested(129)).error(), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_strict("{\n \"x\":" + nested(150000) + "}").error(),
            "recursion limit exceeded at line 2 column 133");
  std::string objects;
  for (int i = 0; i < 150000; ++i) objects += "{\"a\":";
  // Objects nested past the limit fail, even when valid fields follow them.
  EXPECT_FALSE(parse_strict("{\"x\":" + objects + "1" + std::string(150000, '}') + ",\"model\":\"small\"}"));
}

TEST(Json, NulByteOutsideTheValueIsTrailingText) {
  using namespace std::string_literals;
  EXPECT_EQ(parse_strict("{\"model\":\"small\"}\0 not JSON {{{"s).error(), "trailing characters at line 1 column 18");
  EXPECT_EQ(parse_strict("{\"words\":[\"a\"]}\n\0garbage"s).error(), "trailing characters at line 2 column 1");
  // A NUL inside a string or in place of a value is refused as well.
  EXPECT_FALSE(parse_strict("{\"a\":\"x\0y\"}"s));
  EXPECT_FALSE(parse_strict("{\"a\":\0}"s));
}

TEST(Json, RepeatedKeyInALargeObjectAndKeyOrderKept) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += fmt::format("\"k{}\":{},", i, i);
  auto ok = parse_strict(text + "\"last\":true}");
  ASSERT_TRUE(ok) << ok.error();
  // 1000 generated keys plus `last` give 1001 members, and `k0` first shows that order is kept.
  EXPECT_EQ(ok->size(), 1001u);
  EXPECT_EQ(ok->begin().key(), "k0");
  EXPECT_EQ((*ok)["k999"], 999);
  EXPECT_EQ(parse_strict(text + "\"k500\":1}").error(), "duplicate field `k500`");
  // The nested `a` does not clash; only the second top-level `a` is named as duplicate.
  EXPECT_EQ(parse_strict("{\"a\":1,\"b\":{\"a\":1},\"a\":2}").error(), "duplicate field `a`");
}

TEST(Json, NumbersBeyondTheirTypesRange) {
  // A number too large for a double fails the parse, and so does an integer of 400 nines. `1e39`
  // and `1e-400` still parse.
  EXPECT_EQ(parse_strict("[1e400]").error(), "[json.exception.out_of_range.406] number overflow parsing '1e400'");
  EXPECT_FALSE(parse_strict(std::string(400, '9')));
  EXPECT_TRUE(parse_strict("[1e39, 1e-400]"));
  // `read_f32` refuses values beyond float range in either direction but accepts the largest
  // finite float.
  EXPECT_EQ(read_f32(Json::parse("1e39")).error(), "number out of range");
  EXPECT_EQ(read_f32(Json::parse("-1e39")).error(), "number out of range");
  EXPECT_EQ(read_f32(Json::parse("3.4028235e38")).value(), std::numeric_limits<float>::max());
  // Nothing that declares a number is written as null.
  for (float f : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    // Infinities and NaN are written as numbers rather than null, and `read_f32` accepts what was
    // written.
    auto written = f32_value(f);
    EXPECT_TRUE(written.is_number()) << f;
    EXPECT_TRUE(read_f32(Json::parse(to_compact(written)))) << f;
  }
}

TEST(Json, FieldsStoreAndNullableReadsLeaveNullEmpty) {
  std::optional<std::uint64_t> size = 7;
  std::string name;
  bool seen_name = false;
  // `field` binds a reader to a variable. `nullable` turns JSON null into an empty optional, and
  // the optional flag records whether the field appeared.
  const Field fields[] = {field("size", size, nullable(read_u64)), field("name", name, read_string, &seen_name)};
  EXPECT_TRUE(read_record(Json::parse(R"({"size":null})"), fields, "struct T"));
  // Null empties the value that was 7. `name` is absent, so its flag stays false.
  EXPECT_EQ(size, std::nullopt);
  EXPECT_FALSE(seen_name);
  EXPECT_TRUE(read_record(Json::parse(R"([12,"a"])"), fields, "struct T"));
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(name, "a");
  EXPECT_TRUE(seen_name);
  // A failing field reader's text becomes the record's error unchanged. A field without `nullable`
  // refuses null.
  EXPECT_EQ(read_record(Json::parse(R"({"size":"x"})"), fields, "struct T").error(),
            "invalid type: string \"x\", expected u64");
  EXPECT_EQ(read_record(Json::parse(R"({"name":null})"), fields, "struct T").error(),
            "invalid type: null, expected a string");
}
