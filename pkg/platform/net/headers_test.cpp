#include "platform/net/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpo::platform::net {
namespace {

TEST(Headers, LookupIgnoresCaseAndKeepsOrder) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("X-Two", "1");
  h.Add("x-two", "2");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.GetAll("X-TWO"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-Two", "3");
  EXPECT_EQ(h.GetAll("x-two"), (std::vector<std::string>{"3"}));
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[1].first, "X-Two");
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("missing"), "");
}

// Set replaces a field where it stands (the client's requests go out as they were built);
// the server's answers want a field set again at the end, which Del and Add give.
TEST(Headers, SetKeepsThePlaceDelAndAddMoveToTheEnd) {
  using Fields = std::vector<Headers::Entry>;
  const Headers start{
      {"Accept", "a"}, {"authorization", "Basic old"}, {"X-One", "1"}, {"AUTHORIZATION", "dup"}};

  Headers set = start;
  set.Set("Authorization", "Bearer tok");
  EXPECT_EQ(set.Entries(),
            (Fields{{"Accept", "a"}, {"Authorization", "Bearer tok"}, {"X-One", "1"}}));

  Headers moved = start;
  moved.Del("Authorization");
  moved.Add("Authorization", "Bearer tok");
  EXPECT_EQ(moved.Entries(),
            (Fields{{"Accept", "a"}, {"X-One", "1"}, {"Authorization", "Bearer tok"}}));

  Headers fresh = start;
  fresh.Set("X-New", "n");  // a name not yet there is appended
  EXPECT_EQ(fresh.Entries().back(), (Headers::Entry{"X-New", "n"}));
  EXPECT_EQ(fresh.Entries().size(), 5u);
}

TEST(Headers, LookupTellsAbsentFromEmpty) {
  Headers h{{"X-Empty", ""}};
  EXPECT_EQ(h.Lookup("x-empty"), "");
  EXPECT_FALSE(h.Lookup("x-missing"));
  EXPECT_TRUE(h.Has("X-EMPTY"));
  EXPECT_EQ(h, (Headers{{"X-Empty", ""}}));
  EXPECT_NE(h, (Headers{{"x-empty", ""}}));  // the spelling is kept, so it counts
  h.Clear();
  EXPECT_TRUE(h.Empty());
}

}  // namespace
}  // namespace kelpo::platform::net
