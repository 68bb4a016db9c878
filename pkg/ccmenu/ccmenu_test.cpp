/*
 * Checks the feed built by NewCC, the XML text Marshal makes of it, and the local-time formatting
 * of start times. FormatRFC3339Local depends on the process's time zone, so each test first sets a
 * zone through the fixture, which puts TZ back when the test ends. The repo and build helpers
 * produce small inputs, and the results are compared as exact strings.
 */
#include "ccmenu/ccmenu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kelpo::ccmenu {
namespace {

// Runs the body under a fixed time zone, restoring the previous one afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void Use(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library need not notice a changed TZ by itself; tzset makes it read the variable
    // again.
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied at once, because the pointer from getenv may no longer hold after the setenv in Use.
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Keeps an unset TZ apart from an empty one, which mean different zones, so TearDown restores
  // the right state.
  bool had_ = false;
  std::string old_;
};

types::Repo repo(const std::string& owner, const std::string& name) {
  types::Repo r;
  r.Owner = owner;
  r.Name = name;
  r.FullName = owner + "/" + name;
  r.Self = "http://ci.example.com/" + owner + "/" + name;
  return r;
}

types::Build build(int64_t number, const char* status, int64_t started) {
  types::Build b;
  b.Number = number;
  b.Status = status;
  b.Started = started;
  return b;
}

using FeedTest = ZoneTest;

TEST_F(FeedTest, ProjectByBuildStatus) {
  Use("UTC");
  struct Case {
    const char* status;
    const char* activity;
    const char* last_status;
    const char* label;
    const char* time;
  };
  // Every row uses number 12 and the same start, 1425204000, which is 10:00 UTC on 1 March 2015.
  // Differences in label and time therefore come from the status alone.
  const Case cases[] = {
      {"success", "Sleeping", "Success", "12", "2015-03-01T10:00:00Z"},
      {"failure", "Sleeping", "Failure", "12", "2015-03-01T10:00:00Z"},
      {"error", "Sleeping", "Exception", "12", "2015-03-01T10:00:00Z"},
      {"killed", "Sleeping", "Exception", "12", "2015-03-01T10:00:00Z"},
      {"pending", "Building", "Unknown", "Unknown", ""},
      {"running", "Building", "Unknown", "Unknown", ""},
      {"odd", "Sleeping", "Unknown", "12", "2015-03-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto feed = NewCC(repo("o", "n"), build(12, c.status, 1425204000));
    ASSERT_TRUE(feed && feed->Project);
    const auto& p = *feed->Project;
    EXPECT_EQ(p.Name, "o/n");
    EXPECT_EQ(p.WebURL, "http://ci.example.com/o/n");
    EXPECT_EQ(p.Activity, c.activity);
    EXPECT_EQ(p.LastBuildStatus, c.last_status);
    EXPECT_EQ(p.LastBuildLabel, c.label);
    EXPECT_EQ(p.LastBuildTime, c.time);
  }
}

TEST_F(FeedTest, StartTimeInLocalZone) {
  Use("Europe/Berlin");
  // Winter and summer offsets of the same zone.
  EXPECT_EQ(FormatRFC3339Local(1425204000), "2015-03-01T11:00:00+01:00");
  // 1435744800 is 10:00 UTC, so two hours of summer offset give 12:00.
  EXPECT_EQ(FormatRFC3339Local(1435744800), "2015-07-01T12:00:00+02:00");
  // A killed build that never started reports the epoch, in local time.
  auto feed = NewCC(repo("o", "n"), build(3, "killed", 0));
  EXPECT_EQ(feed->Project->LastBuildTime, "1970-01-01T01:00:00+01:00");

  Use("America/St_Johns");  // a zone with a half-hour offset west of UTC
  // 10:00 UTC less three and a half hours is 06:30.
  EXPECT_EQ(FormatRFC3339Local(1425204000), "2015-03-01T06:30:00-03:30");

  Use("UTC");
  EXPECT_EQ(FormatRFC3339Local(0), "1970-01-01T00:00:00Z");
}

TEST_F(FeedTest, MarshalsTheElementAlone) {
  Use("UTC");
  auto feed = NewCC(repo("o", "n"), build(12, "success", 1425204000));
  EXPECT_EQ(Marshal(*feed),
            "<Projects><Project name=\"o/n\" activity=\"Sleeping\" lastBuildStatus=\"Success\" "
            "lastBuildLabel=\"12\" lastBuildTime=\"2015-03-01T10:00:00Z\" "
            "webUrl=\"http://ci.example.com/o/n\"></Project></Projects>");

  // A running build keeps its empty time as an empty attribute.
  auto running = NewCC(repo("o", "n"), build(13, "running", 1425204000));
  EXPECT_EQ(Marshal(*running),
            "<Projects><Project name=\"o/n\" activity=\"Building\" lastBuildStatus=\"Unknown\" "
            "lastBuildLabel=\"Unknown\" lastBuildTime=\"\" "
            "webUrl=\"http://ci.example.com/o/n\"></Project></Projects>");
}

TEST_F(FeedTest, EscapesAttributeValues) {
  Use("UTC");
  types::Repo r = repo("o", "n");
  r.Self = "http://h/?a=1&b=\"2\"<'x'>\t\n\r";
  // Changes Name but leaves FullName as "o/n", so the expected value below also shows that the
  // feed joins Owner and Name itself.
  r.Name = std::string("n\x01\xff", 3);
  auto feed = NewCC(r, build(1, "success", 0));
  const std::string xml = Marshal(*feed);
  // The control byte and the byte that is not valid UTF-8 each become one U+FFFD, written EF BF
  // BD.
  EXPECT_NE(xml.find("name=\"o/n\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << xml;
  EXPECT_NE(
      xml.find("webUrl=\"http://h/?a=1&amp;b=&#34;2&#34;&lt;&#39;x&#39;&gt;&#x9;&#xA;&#xD;\""),
      std::string::npos)
      << xml;
}

}  // namespace
}  // namespace kelpo::ccmenu
