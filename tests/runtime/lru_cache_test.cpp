#include "proxy/runtime/lru_cache.hpp"

#include <gtest/gtest.h>

namespace reelkeep {
namespace {

TEST(ByteBoundedLru, KeepsTheRecentlyUsedWithinItsBytes) {
  ByteBoundedLru<int> cache(100);  // a key of one letter adds one byte
  cache.put("a", 1, 39);
  cache.put("b", 2, 39);
  ASSERT_NE(cache.find("a"), nullptr);  // "b" is now the least recently used
  cache.put("c", 3, 29);                // 40 + 40 + 30 > 100: "b" goes
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_EQ(*cache.find("a"), 1);
  EXPECT_EQ(*cache.find("c"), 3);
  EXPECT_EQ(cache.bytes(), 70u);

  cache.put("a", 4, 9);  // replacing gives the old entry's bytes back
  EXPECT_EQ(cache.bytes(), 40u);
  EXPECT_EQ(*cache.find("a"), 4);

  cache.put("big", 5, 98);  // more than the bound: not kept, nothing dropped for it
  EXPECT_EQ(cache.find("big"), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  cache.put("d", 6, 89);  // room by dropping the least recently used, "c"
  EXPECT_EQ(cache.find("c"), nullptr);
  EXPECT_EQ(cache.bytes(), 100u);
  cache.put("e", 7, 95);  // room only by dropping both others
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 96u);
  EXPECT_TRUE(cache.remove("e"));
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(LruCache, KeepsTheRecentlyUsedWithinItsCount) {
  LruCache<std::string> cache(2);
  cache.put("a", "1");
  cache.put("b", "2");
  ASSERT_NE(cache.find("a"), nullptr);  // "b" is now the least recently used
  cache.put("a", "3");                  // replacing takes no second place
  cache.put("c", "4");
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_EQ(*cache.find("a"), "3");
  EXPECT_EQ(*cache.find("c"), "4");

  LruCache<std::string> none(0);
  none.put("a", "1");
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace reelkeep
