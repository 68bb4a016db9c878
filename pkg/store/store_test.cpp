#include "store/store.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::store {
namespace {

// A driver that records the address it was given and fails, so no datastore is needed.
std::string last_address;
Result<StorePtr> fakeDriver(const std::string& address, const Options&) {
  last_address = address;
  return Fail("fake driver");
}

TEST(StoreRegistry, PicksTheDriverByLowerCasedScheme) {
  static bool registered = false;
  if (!registered) {
    Register("storetestfake", fakeDriver);
    registered = true;
  }
  auto s = New("StoreTestFake:///x/y.db?a=b", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "fake driver");
  EXPECT_EQ(last_address, "StoreTestFake:///x/y.db?a=b");  // the whole address, unchanged
}

TEST(StoreRegistry, UnknownDriver) {
  auto s = New("mysql://host/db", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "datastore: unknown driver \"mysql\"");
}

TEST(StoreRegistry, UnparsableAddress) {
  auto s = New("://nothing", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "parse \"://nothing\": missing protocol scheme");
}

TEST(StoreRegistryDeathTest, NilDriverAborts) {
  EXPECT_DEATH(Register("storetestnil", nullptr), "datastore: Register driver is nil");
}

TEST(StoreRegistryDeathTest, SecondRegistrationAborts) {
  EXPECT_DEATH(
      {
        Register("storetesttwice", fakeDriver);
        Register("storetesttwice", fakeDriver);
      },
      "datastore: Register called twice for driver storetesttwice");
}

TEST(StoreKeyFile, LivesBesideTheConfiguration) {
  EXPECT_EQ(DefaultKeyFile("/etc/kelpo/kelpo.toml"), "/etc/kelpo/kelpo.key");
  EXPECT_EQ(DefaultKeyFile("kelpo.toml"), "kelpo.key");
  EXPECT_EQ(DefaultKeyFile("conf/k.toml"), "conf/kelpo.key");
}

TEST(StoreBytesReader, ReadsInPieces) {
  BytesReader r("hello");
  char buf[3];
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hel");
  n = r.Read(buf);
  EXPECT_EQ(std::string(buf, *n), "lo");
  EXPECT_EQ(*r.Read(buf), 0u);
}

}  // namespace
}  // namespace kelpo::store
