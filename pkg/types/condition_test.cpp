/*
 * Checks the three filters of Condition and the text form of an axis with small tables and direct
 * comparisons. The filter tests give a fresh Condition just one field per row, so the rows cannot
 * affect each other. EXPECT_EQ lets the loop go on after a failure, which is why the branch and
 * owner tests print the row's inputs. The tables also pin the edge rules: an empty filter accepts
 * everything and a malformed glob matches nothing.
 */
#include <gtest/gtest.h>

#include "types/types.h"

namespace kelpo::types {
namespace {

TEST(TypesCondition, MatchBranch) {
  struct Case {
    const char* pattern;
    const char* branch;
    bool want;
  };
  const Case cases[] = {
      {"", "anything/at/all", true},
      {"", "", true},
      {"master", "master", true},
      {"master", "refs/heads/master", true},
      {"master", "refs/tags/master", false},
      {"master", "master2", false},
      {"feature/*", "refs/heads/feature/x", true},
      {"feature/*", "feature/x/y", false},
      {"feature/*", "feature/", true},
      {"*", "a/b", false},
      {"*", "ab", true},
      {"rel-*-x", "rel-1.0-x", true},
      {"rel-*-x", "rel-1/0-x", false},
      {"a*b*c", "aXbYbZc", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},  // ? takes one character, not one byte
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"v[0-9].[0-9]", "v1.2", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[", "[", false},
      {"[", "anything", false},
      {"a[", "a", false},
      {"[]a]", "a", false},
      {"[a-]", "a", false},
      {"x\\", "x", false},
      {"nomatch*[", "other", false},  // malformed even though the first chunk already fails
      {"*[", "x", false},
  };
  for (const auto& c : cases) {
    Condition cond;
    cond.Branch = c.pattern;
    EXPECT_EQ(cond.MatchBranch(c.branch), c.want) << c.pattern << " vs " << c.branch;
  }
}

TEST(TypesCondition, MatchOwner) {
  struct Case {
    const char* owner;
    const char* given;
    bool want;
  };
  // Two parts compare the first and three the middle one; other counts compare the whole text, so
  // a/team/b/c fails for team.
  const Case cases[] = {
      {"", "whatever", true},
      {"team", "team/repo", true},
      {"team", "github.com/team/repo", true},
      {"team", "team", true},
      {"team", "a/team/b/c", false},
      {"team", "other/repo", false},
      {"team", "Team/repo", false},
      {"team", "team/", true},
      {"team/repo", "team/repo", false},
  };
  for (const auto& c : cases) {
    Condition cond;
    cond.Owner = c.owner;
    EXPECT_EQ(cond.MatchOwner(c.given), c.want) << c.owner << " vs " << c.given;
  }
}

TEST(TypesCondition, MatchMatrix) {
  struct Case {
    StringMap cond;
    StringMap axis;
    bool want;
  };
  // A missing axis reads as empty, so a wanted empty value matches without it.
  const Case cases[] = {
      {{}, {{"os", "bsd"}}, true},
      {{{"os", "linux"}}, {{"os", "linux"}, {"db", "pg"}}, true},
      {{{"os", "linux"}}, {{"os", "bsd"}}, false},
      {{{"os", "linux"}}, {}, false},
      {{{"os", ""}}, {{"db", "pg"}}, true},
      {{{"os", "linux"}, {"db", "pg"}}, {{"os", "linux"}, {"db", "my"}}, false},
  };
  for (const auto& c : cases) {
    Condition cond;
    cond.Matrix = c.cond;
    EXPECT_EQ(cond.MatchMatrix(c.axis), c.want);
  }
}

TEST(TypesAxis, String) {
  EXPECT_EQ(AxisString({}), "");
  EXPECT_EQ(AxisString({{"go", "1.4"}}), "go=1.4");
  std::string two = AxisString({{"go", "1.4"}, {"db", "pg"}});
  // The order of the pairs is left open, so either one passes.
  EXPECT_TRUE(two == "go=1.4 db=pg" || two == "db=pg go=1.4") << two;
}

}  // namespace
}  // namespace kelpo::types
