/*
 * Checks the log prefix at fixed times under set time zones, and a whole line at the current time.
 * TZ belongs to the whole process, so each block holds a scoped object that puts the old zone back
 * at its closing brace.
 */
#include "pkg/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace tarnix::base {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    // Kept apart from the text because an empty TZ and an unset one are restored differently.
    had_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LogPrefixTest, LocalTimeWithTwoDigitFields) {
  // 2026-04-03 13:09:33 UTC.
  const std::time_t t = 1775221773;
  {
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(LogPrefix(t), "2026/04/03 13:09:33 ");
    EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
  }
  {
    // Ahead of UTC, across midnight into the next day.
    ScopedTimeZone tz("XYZ-11");
    EXPECT_EQ(LogPrefix(t), "2026/04/04 00:09:33 ");
  }
  {
    // POSIX offsets count west as positive, so +5 lies behind UTC: 13:09 becomes 08:09.
    ScopedTimeZone tz("XYZ+5");
    EXPECT_EQ(LogPrefix(t), "2026/04/03 08:09:33 ");
  }
}

TEST(LogLineTest, WritesPrefixMessageAndNewline) {
  std::ostringstream out;
  LogLine(out, "DATABASE_URL not set, using default");
  const std::string line = out.str();
  // The clock is live, so only the shape of the prefix is matched.
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                        "DATABASE_URL not set, using default\n"));
}

}  // namespace
}  // namespace tarnix::base
