/*
 * Checks both escapers with tables of input and expected markup. Inputs with a NUL pass their
 * length explicitly, since a plain literal would end there.
 */
#include "platform/encoding/markup.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::platform::encoding {
namespace {

TEST(Markup, HTMLEscapesTheFiveAndKeepsEveryOtherByte) {
  struct Case {
    std::string text, html;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(<a href="x?a=1&b='2'">)", "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;"},
      {"&amp;", "&amp;amp;"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {"\xc3\xa9\xff\x80", "\xc3\xa9\xff\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLEscape(c.text), c.html) << c.text;
}

// One expected literal is split before "b", which would otherwise be read as another digit of the
// hex escape. The surrogate ED A0 80 is malformed UTF-8 and gives three replacements, one per
// byte, while U+FFFE is well formed and gives one.
TEST(Markup, XMLAttributesAlsoKeepWhiteSpaceAndReplaceWhatXMLCannotCarry) {
  struct Case {
    std::string text, xml;
  } cases[] = {
      {"", ""},
      {"team/app", "team/app"},
      {R"(<"&'>)", "&lt;&#34;&amp;&#39;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // Controls other than the three, malformed bytes, surrogates and U+FFFE/U+FFFF.
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\x01\x1f", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xffy", "x\xEF\xBF\xBDy"},
      {"\xc3", "\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xef\xbf\xbe", "\xEF\xBF\xBD"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // Starts with text already in the string, to show that the function appends and leaves that
    // text alone.
    std::string out = "=";
    AppendXMLAttrEscaped(out, c.text);
    EXPECT_EQ(out, "=" + c.xml) << c.text;
  }
}

}  // namespace
}  // namespace kelpo::platform::encoding
