#include "platform/text.h"

#include <gtest/gtest.h>

namespace qvcam {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  22631 \r\n", "22631"},
      {"a \t b", "a \t b"},           // inside stays
      {"\u00A0Cam\u3000", "Cam"},     // no-break space, ideographic space
      {"\u0085x\u2028", "x"},         // next line, line separator
      {"\u200Bx", "\u200Bx"},         // a zero-width space is no white space
      {"\U0001F600 ", "\U0001F600"},  // a four-byte character before a blank
      {"\x85x\xA0", "\x85x\xA0"},     // lone bytes of those sequences are not
      {"\xC2 x", "\xC2 x"},           // a cut sequence stops the trimming
      {"\xC2\x05x", "\xC2\x05x"},     // a broken sequence is no next line
      {"x \xC2", "x \xC2"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is no space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(AsciiCase, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(ascii_lower("Content-Type: Application/JSON; \u00C9"), "content-type: application/json; \u00C9");
  EXPECT_TRUE(equal_ignoring_ascii_case("{D625E444-5C7A}", "{d625e444-5c7a}"));
  EXPECT_TRUE(equal_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equal_ignoring_ascii_case("json", "json "));
  EXPECT_FALSE(equal_ignoring_ascii_case("\u00C9cran", "\u00E9cran"));  // not ASCII: compared as it is
  EXPECT_FALSE(equal_ignoring_ascii_case("[", "{"));                    // '[' is 'Z' + 1, '{' is 'z' + 1
}

}  // namespace
}  // namespace qvcam
