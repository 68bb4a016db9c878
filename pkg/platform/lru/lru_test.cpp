/*
 * Pins down the cache's eviction order, key replacement, smallest capacity and size bound under
 * threads. The small caches are filled to capacity first, so the next new key shows which entry
 * counts as oldest.
 */
#include "platform/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelpo::platform::lru {
namespace {

TEST(LRU, EvictsLeastRecentlyUsedAndLookupCountsAsUse) {
  Cache<std::string, int> c(3);
  EXPECT_FALSE(c.Add("a", 1));
  c.Add("b", 2);
  c.Add("c", 3);
  ASSERT_EQ(c.Get("a"), 1);    // a becomes the most recent; b is now the oldest
  EXPECT_TRUE(c.Add("d", 4));  // evicts b
  EXPECT_FALSE(c.Contains("b"));
  EXPECT_EQ(c.Get("b"), std::nullopt);
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Get("c"), 3);
  EXPECT_EQ(c.Get("d"), 4);
  EXPECT_EQ(c.Len(), 3u);
}

TEST(LRU, ReplacingAKeyRefreshesItWithoutEviction) {
  Cache<std::string, int> c(2);
  c.Add("a", 1);
  c.Add("b", 2);
  EXPECT_FALSE(c.Add("a", 10));  // a is now most recent
  c.Add("c", 3);                 // evicts b, not a
  EXPECT_EQ(c.Get("a"), 10);
  EXPECT_FALSE(c.Contains("b"));
  EXPECT_TRUE(c.Remove("a"));
  EXPECT_FALSE(c.Remove("a"));
  EXPECT_EQ(c.Len(), 1u);
}

TEST(LRU, CapacityOfOneAndContainsIsNotAUse) {
  Cache<int, int> one(0);  // clamped to 1
  one.Add(1, 1);
  one.Add(2, 2);
  EXPECT_FALSE(one.Contains(1));
  EXPECT_EQ(one.Get(2), 2);

  Cache<int, int> c(2);
  c.Add(1, 1);
  c.Add(2, 2);
  EXPECT_TRUE(c.Contains(1));  // does not refresh 1
  c.Add(3, 3);
  EXPECT_FALSE(c.Contains(1));
}

TEST(LRU, ConcurrentUseKeepsSizeBound) {
  Cache<int, int> c(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 5000; ++i) {
        // 7919 % 200 is 119, so thread 1 starts at key 119 while thread 0 starts at 0. Each thread
        // goes through all 200 keys 25 times and nothing is removed, so the cache ends exactly
        // full at 64.
        c.Add((t * 7919 + i) % 200, i);
        c.Get(i % 200);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Len(), 64u);
}

}  // namespace
}  // namespace kelpo::platform::lru
