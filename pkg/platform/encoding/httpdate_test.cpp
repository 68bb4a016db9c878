/*
 * Checks writing and reading of HTTP dates against fixed pairs, then the cached current time
 * against the real clock, and finally both directions under a foreign time zone. The last test
 * changes the TZ variable of the whole process and must put it back before it ends.
 */
#include "platform/encoding/httpdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace kelpo::platform::encoding {
namespace {

TEST(HTTPDate, WritesTheFixedGMTForm) {
  struct Case {
    int64_t unix_seconds;
    std::string text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {1445412480, "Wed, 21 Oct 2015 07:28:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  // Each row is checked in both directions. The rows include a leap day in a century year and the
  // last second that a four-digit year can hold.
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPDate(c.unix_seconds), c.text);
    EXPECT_EQ(ParseHTTPDate(c.text), c.unix_seconds) << c.text;
  }
}

TEST(HTTPDate, ReadsTheThreeFormsAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<int64_t> unix_seconds;
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", 1136214245},
      {"Monday, 02-Jan-06 15:04:05 GMT", 1136214245},
      {"Mon Jan  2 15:04:05 2006", 1136214245},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 GMT trailing", std::nullopt},
      {"2006-01-02T15:04:05Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.unix_seconds) << c.text;
}

TEST(HTTPDate, NowIsTheCurrentSecondWrittenOnce) {
  // Read twice within the same second, the cached copy must match a fresh one; across a tick
  // it must move on (a second read one second later is the next second's text).
  for (int i = 0; i < 3; ++i) {
    // The clock is read on both sides of the call, because a tick in between makes either second a
    // right answer.
    const std::time_t before = std::time(nullptr);
    const std::string now = HTTPDateNow();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(now == HTTPDate(before) || now == HTTPDate(after)) << now;
  }
  // Waits until the clock has left this second, so that text cached during it would show up as
  // stale.
  const std::time_t first = std::time(nullptr);
  while (std::time(nullptr) == first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(HTTPDateNow(), HTTPDate(first));
}

TEST(HTTPDate, IgnoresTheProcessTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether TZ was set.
  const std::string saved = old ? old : "";
  // POSIX signs count westward, so this zone is 5:30 ahead of GMT. Reading the text as local time
  // would give a result 19800 seconds too small.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  EXPECT_EQ(HTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kelpo::platform::encoding
