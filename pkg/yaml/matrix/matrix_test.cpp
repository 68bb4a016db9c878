/*
 * Covers the expansion of a matrix into axes and the reading of a matrix from text. The Calc tests
 * pass a Matrix directly, while the Parse and parseMatrix tests start from YAML. Many axes are
 * compared through types::AxisString, where the names stand in alphabetical order whatever their
 * order in the matrix, so the order of the matrix shows only in the sequence of the axes.
 */
#include "yaml/matrix/matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpo::yaml::matrix {
namespace {

std::vector<std::string> texts(const std::vector<Axis>& axes) {
  std::vector<std::string> out;
  for (const auto& a : axes) out.push_back(types::AxisString(a));
  return out;
}

std::string name(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

std::vector<std::string> values(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(std::to_string(i));
  return v;
}

TEST(Calc, FirstNameVariesSlowest) {
  // This matrix and the next hold the same names and values in swapped order: the same six
  // combinations come out, but in another sequence.
  EXPECT_EQ(texts(Calc({{"go", {"1.3", "1.4"}}, {"db", {"a", "b", "c"}}})),
            (std::vector<std::string>{"db=a go=1.3", "db=b go=1.3", "db=c go=1.3", "db=a go=1.4",
                                      "db=b go=1.4", "db=c go=1.4"}));
  EXPECT_EQ(texts(Calc({{"db", {"a", "b", "c"}}, {"go", {"1.3", "1.4"}}})),
            (std::vector<std::string>{"db=a go=1.3", "db=a go=1.4", "db=b go=1.3", "db=b go=1.4",
                                      "db=c go=1.3", "db=c go=1.4"}));
  EXPECT_EQ(texts(Calc({{"os", {"linux", "bsd", "mac"}}})),
            (std::vector<std::string>{"os=linux", "os=bsd", "os=mac"}));
}

TEST(Calc, Limits) {
  // 4 x 4 x 4 = 64 combinations: the first 27.
  auto axes = Calc({{"a", values(4)}, {"b", values(4)}, {"c", values(4)}});
  ASSERT_EQ(axes.size(), limitAxis);
  EXPECT_EQ(types::AxisString(axes[0]), "a=0 b=0 c=0");
  // The weights of a, b and c are 16, 4 and 1, and 26 = 1 * 16 + 2 * 4 + 2.
  EXPECT_EQ(types::AxisString(axes[26]), "a=1 b=2 c=2");
  // 13 names: only the first 12 recorded names appear.
  Matrix thirteen;
  // Numbering from 100 makes n112 the thirteenth name.
  for (int i = 0; i < 13; ++i) thirteen.push_back({name("n", 100 + i), {"x"}});
  axes = Calc(thirteen);
  ASSERT_EQ(axes.size(), 1u);
  EXPECT_EQ(axes[0].size(), limitTags);
  EXPECT_FALSE(axes[0].count("n112"));
  // The names past the twelfth still count in the combinations.
  Matrix wide = thirteen;
  // The product is now 2, but the name that varies is never written to an axis, so the two axes
  // come out equal.
  wide.back().second = {"x", "y"};
  axes = Calc(wide);
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[0], axes[1]);
  // So many names that the product overflows 64 bits: still the first 27, no crash.
  Matrix huge;
  // Calc caps the running product at 2^32, and 68 names with three values follow k111, so its
  // weight is at the cap. Each p below 27 divided by that gives 0, the first value. Since 27 is 3
  // * 3 * 3, only the last three names would vary.
  for (int i = 0; i < 80; ++i) huge.push_back({name("k", 100 + i), values(3)});
  axes = Calc(huge);
  ASSERT_EQ(axes.size(), limitAxis);
  // The 27 combinations differ only in the last names, which lie past the twelfth.
  EXPECT_EQ(axes[26].size(), limitTags);
  EXPECT_EQ(axes[26].at("k111"), "0");
  EXPECT_EQ(axes[0], axes[26]);
}

TEST(Calc, NamesWithoutValuesTakeNoPart) {
  // The empty name is tried in the middle and at the front, since it must not disturb the weights
  // of the names on either side.
  EXPECT_EQ(texts(Calc({{"a", values(2)}, {"empty", {}}, {"c", values(3)}})),
            texts(Calc({{"a", values(2)}, {"c", values(3)}})));
  EXPECT_EQ(texts(Calc({{"empty", {}}, {"a", values(2)}})),
            (std::vector<std::string>{"a=0", "a=1"}));
  EXPECT_TRUE(Calc({{"empty", {}}}).empty());
  EXPECT_TRUE(Calc({}).empty());
}

TEST(Parse, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> axes;
    bool error;
  };
  // A null list reads like an empty one, and of two lists under the same key the later counts. A
  // scalar in place of a list, a list inside a list, or a root that is not a mapping is an error.
  const Case cases[] = {
      {"build: {image: go}\n", {}, false},
      {"matrix: {}\n", {}, false},
      {"matrix: ~\n", {}, false},
      {"matrix:\n  go: [1.3, 1.4]\n  db: [a]\n", {"db=a go=1.3", "db=a go=1.4"}, false},
      {"matrix: {a: [], b: ~}\n", {}, false},
      {"matrix: {a: [1], a: [2, 3]}\n", {"a=2", "a=3"}, false},
      {"matrix: [go]\n", {}, true},
      {"matrix: {go: 1.4}\n", {}, true},
      {"matrix: {go: [[1]]}\n", {}, true},
      {"matrix: {go: [1\n", {}, true},
      {"- matrix\n", {}, true},
      // Other sections of the wrong kind do not concern the matrix.
      {"build: 5\nmatrix: {go: [1]}\n", {"go=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Parse(c.text);
    // The message is printed only for a result that failed, as a good one has no error to read.
    ASSERT_EQ(!r.has_value(), c.error) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(texts(*r), c.axes);
    }
  }
}

TEST(ParseMatrix, AbsentEmptyAndFileOrder) {
  // A missing key leaves the value absent, while "{}" gives a matrix that is present but empty;
  // Parse answers both with no axes.
  EXPECT_FALSE(parseMatrix("build: {}\n").value.has_value());
  auto empty = parseMatrix("matrix: {}\n");
  ASSERT_TRUE(empty.value.has_value());
  EXPECT_TRUE(empty.value->empty());
  auto m = parseMatrix("matrix:\n  zeta: [1]\n  alpha: [2, 3]\n  mid: ~\n");
  ASSERT_TRUE(m.ok());
  // The names keep the order of the text, not the alphabet, and mid stays with an empty list:
  // leaving it out is up to Calc.
  EXPECT_EQ(*m.value, (Matrix{{"zeta", {"1"}}, {"alpha", {"2", "3"}}, {"mid", {}}}));
  // parseMatrix sets the value only for a mapping node, so a list gives the error alone.
  auto bad = parseMatrix("matrix: [1]\n");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.value.has_value());
  EXPECT_NE(bad.error->Message().find("cannot unmarshal !!seq into a mapping of lists"),
            std::string::npos);
}

}  // namespace
}  // namespace kelpo::yaml::matrix
