/*
 * Tests the store registry and two path helpers through what callers see: the error text New
 * returns, the messages Register aborts with, and the strings DefaultKeyFile and LogPath build.
 * fakeDriver stands in for a real driver and leaves the address in last_address, so a test can
 * tell both which driver ran and what it was handed.
 */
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
  // Registering one name twice aborts the process, so the flag lets this body run again in the
  // same process, as with --gtest_repeat.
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
  // The statement runs in a child process, so neither registration reaches the registry the other
  // tests use.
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

TEST(LogPathTest, FullNameBuildNumberJobNumber) {
  types::Repo repo;
  repo.FullName = "team/app";
  types::Build build;
  build.Number = 7;
  types::Job job;
  job.Number = 2;
  EXPECT_EQ(LogPath(repo.FullName, build.Number, job.Number), "/logs/team/app/7/2");
}

}  // namespace
}  // namespace kelpo::store
