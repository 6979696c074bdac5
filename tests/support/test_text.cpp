#include <gtest/gtest.h>

#include "support/text.hpp"

using namespace murrelix::support;

TEST(Text, LossyDecodingReplacesMaximalInvalidPrefixes) {
  struct Case { std::string in, out; };
  const std::string r = "\xEF\xBF\xBD";
  for (const auto& c : std::initializer_list<Case>{
           {"Grüße", "Grüße"},
           {"a\xFF" "b", "a" + r + "b"},
           {"\xE2\x82", r},                   // truncated three-byte sequence: one replacement
           {"\xE2\x82x", r + "x"},
           {"\xED\xA0\x80", r + r + r},       // surrogate: the second byte is out of range
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
           {"\xC0\xAF", r + r}}) {            // over-long form
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
  }
}

TEST(Text, WhiteSpaceAndCounts) {
  EXPECT_EQ(trim_white_space("\u3000 \tHallo Welt\u00A0\n"), "Hallo Welt");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  EXPECT_EQ(char_count("äöü"), 3u);
  EXPECT_EQ(char_count(""), 0u);
}

TEST(Text, ValidationAgreesWithDecoding) {
  struct Case { std::string in; bool valid; std::size_t first_size; };
  for (const auto& c : std::initializer_list<Case>{
           {"Grüße", true, 1},
           {"\xEF\xBF\xBD", true, 3},          // a real replacement character is valid
           {"\xF0\x9F\x98\x80", true, 4},
           {"\xFF", false, 1},
           {"\xE2\x82x", false, 2},            // truncated: the broken prefix is one unit
           {"\xC0\xAF", false, 1},             // over-long form
           {"\xED\xA0\x80", false, 1},         // surrogate
           {"\xF4\x90\x80\x80", false, 1}}) {  // beyond U+10FFFF
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    Decoded d = decode_utf8(c.in, 0);
    EXPECT_EQ(d.valid, c.valid) << c.in;
    EXPECT_EQ(d.size, c.first_size) << c.in;
  }
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_EQ(char_count("a\xE2\x82" "b\xFF"), 4u);
}

TEST(Text, TrimByUnicodeOrAsciiWhiteSpace) {
  struct Case { std::string in, unicode, ascii; };
  for (const auto& c : std::initializer_list<Case>{
           {" \t\v\f\r\nx y \n", "x y", "x y"},
           {"\u00A0x\u3000", "x", "\u00A0x\u3000"},
           {" \u2028 ", "", "\u2028"},
           {"   ", "", ""},
           {"", "", ""},
           {" \xFF\xE2\x82 ", "\xFF\xE2\x82", "\xFF\xE2\x82"}}) {  // broken bytes stay as they are
    EXPECT_EQ(trim(c.in), c.unicode) << c.in;
    EXPECT_EQ(trim(c.in, is_ascii_space), c.ascii) << c.in;
  }
}
