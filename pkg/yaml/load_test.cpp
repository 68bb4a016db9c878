/*
 * Runs Load over texts it must accept and texts it must turn away, matching each error by a part
 * of its message. Two helpers generate the inputs that are deep, or huge once their aliases are
 * followed.
 */
#include "yaml/load.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::yaml {
namespace {

// Gives depth mappings inside each other around one scalar: nested(2) is "k:", then "k:" indented
// by two, then "v" indented by four.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string(static_cast<std::size_t>(2 * i), ' ') + "k:\n";
  return s + std::string(static_cast<std::size_t>(2 * depth), ' ') + "v\n";
}

// Nine levels of nine aliases each: a few hundred bytes that stand for 9^9 nodes.
std::string laughs() {
  std::string s = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  char prev = 'a';
  // Each list counts as one node plus nine times the list before: a is 10, b 91, c 820, and f
  // already 597871, so Measure gives up at the first alias in g.
  for (char c = 'b'; c <= 'j'; ++c) {
    s += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) s += std::string(i ? ", *" : "*") + prev;
    s += "]\n";
    prev = c;
  }
  return s;
}

TEST(Load, GoodTexts) {
  const char* texts[] = {"", "# only a comment\n", "build:\n  image: go\n",
                         "a: &x [1, 2]\nb: *x\nc: *x\n", "---\na: 1\n---\nb: 2\n"};
  for (const char* t : texts) EXPECT_TRUE(Load(t).has_value()) << t;
  EXPECT_TRUE(Load("")->IsNull());
  EXPECT_EQ((*Load("---\na: 1\n---\nb: 2\n"))["a"].as<int>(), 1);  // the first document
  EXPECT_TRUE(Load(nested(MaxDepth - 1)).has_value());
}

TEST(Load, BadTextsGiveErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  // The bracket and mixed texts are 100000 bytes each, below the byte limit, so depth stops them.
  // The last text is one byte over and is refused before parsing, although it is only a comment.
  const Case cases[] = {
      {"not yaml", "a: b: c\n", "yaml: line 1: "},
      {"unclosed flow", "a: [1, 2\n", "yaml: line "},
      {"unknown alias", "a: *nothing\n", "yaml: line 1: "},
      {"alias inside what it names", "a: &x [1, *x]\n", "alias refers to a node that contains it"},
      {"alias bomb", laughs(), "expands to more than 1000000 nodes"},
      {"deep block nesting", nested(MaxDepth + 1), "nested deeper than 100 levels"},
      {"deep flow nesting", std::string(100000, '['), "nested deeper than 100 levels"},
      {"deep mixed nesting",
       [] {
         // Each round opens a list and a mapping, so the limit of 100 is reached after 50 rounds.
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "[{a: ";
         return s;
       }(),
       "nested deeper than 100 levels"},
      {"huge", std::string(MaxDocumentBytes + 1, '#'), "yaml: document larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Load(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.message_part), std::string::npos) << r.error().Message();
  }
}

TEST(Load, ManyAliasesBelowTheLimitAreFine) {
  // 1000 aliases of a 100-element list: 100k nodes once expanded.
  std::string s = "base: &b [";
  for (int i = 0; i < 100; ++i) s += (i ? ", " : "") + std::to_string(i);
  s += "]\nrefs:\n";
  // An alias counts as 101 nodes, the list and its elements, so these add 101000, about a tenth of
  // MaxNodes.
  for (int i = 0; i < 1000; ++i) s += "  - *b\n";
  auto r = Load(s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["refs"].size(), 1000u);
}

}  // namespace
}  // namespace kelpo::yaml
