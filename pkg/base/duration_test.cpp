/*
 * Checks the text form of durations in both directions, printing and parsing, with tables of
 * inputs and expected results. Valid texts are compared by nanosecond count, a few values then go
 * through FormatDuration and back through ParseDuration, and malformed or too large texts must
 * yield the error that quotes them.
 */
#include "pkg/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarnix::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDurationTest, Table) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Rows sit on both sides of each unit change, such as 999 ns and 1 microsecond. For 1001 ns the
  // three lowest digits, 001, become the fraction and 1 is left as the whole part. The smallest
  // int64_t has a magnitude one above the largest, so its text ends in 808 instead of 807.
  for (const Case& c : std::vector<Case>{
           {nanoseconds(0), "0s"},
           {nanoseconds(1), "1ns"},
           {nanoseconds(999), "999ns"},
           {microseconds(1), "1\u00b5s"},
           {nanoseconds(1500), "1.5\u00b5s"},
           {nanoseconds(1001), "1.001\u00b5s"},
           {microseconds(100), "100\u00b5s"},
           {nanoseconds(999999), "999.999\u00b5s"},
           {milliseconds(1), "1ms"},
           {nanoseconds(1234567), "1.234567ms"},
           {nanoseconds(12345000), "12.345ms"},
           {nanoseconds(999999999), "999.999999ms"},
           {seconds(1), "1s"},
           {milliseconds(1500), "1.5s"},
           {nanoseconds(1000000001), "1.000000001s"},
           {seconds(59), "59s"},
           {seconds(60), "1m0s"},
           {seconds(90), "1m30s"},
           {milliseconds(90500), "1m30.5s"},
           {minutes(59) + seconds(59), "59m59s"},
           {hours(1), "1h0m0s"},
           {hours(2), "2h0m0s"},
           {hours(1) + seconds(1), "1h0m1s"},
           {hours(100) + minutes(2) + milliseconds(3), "100h2m0.003s"},
           {-milliseconds(1500), "-1.5s"},
           {-nanoseconds(5), "-5ns"},
           {-microseconds(2), "-2\u00b5s"},
           {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
           {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(ParseDurationTest, Table) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  // "1.5h" reads as whole 1 and fraction 5 over scale 10, so half of 3600000000000 ns is added to
  // one hour, giving 90 minutes. Digits on one side of the point are enough, as in ".5s" and
  // "1.s".
  for (const Case& c : std::vector<Case>{
           {"0", nanoseconds(0)},
           {"0s", nanoseconds(0)},
           {"30s", seconds(30)},
           {"+5m", minutes(5)},
           {"1m30s", seconds(90)},
           {"1.5h", minutes(90)},
           {".5s", milliseconds(500)},
           {"1.s", seconds(1)},
           {"250ms", milliseconds(250)},
           {"2us", microseconds(2)},
           {"2\u00b5s", microseconds(2)},
           {"7ns", nanoseconds(7)},
           {"1h0m0.001s", hours(1) + milliseconds(1)},
           {"-1.5s", -milliseconds(1500)},
           {"0.000000001s", nanoseconds(1)},
           {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
       }) {
    Result<nanoseconds> got = ParseDuration(c.text);
    // Ends the test on a failed parse, since the next line reads the value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
  // What FormatDuration prints reads back as the same value.
  for (nanoseconds d :
       std::vector<nanoseconds>{nanoseconds(1), nanoseconds(1500), milliseconds(90500),
                                hours(100) + minutes(2) + milliseconds(3), -milliseconds(1500)}) {
    Result<nanoseconds> got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.has_value()) << FormatDuration(d);
    EXPECT_EQ(got->count(), d.count());
  }
}

TEST(ParseDurationTest, Invalid) {
  // "1m30" fails because every number needs a unit, and "1sec" because "ec" is left after the "s".
  // The text ending in 808 is one nanosecond above the int64_t maximum; the long run of nines is
  // refused in the digit loop, before another multiplication by ten could overflow.
  for (const char* text : {"", "-", "30", "s", ".s", "1x", "1m30", "1 s", " 1s", "1s ", "1sec",
                           "--1s", "1e3s", "2562047h47m16.854775808s", "9999999999999999999h"}) {
    Result<nanoseconds> got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), "invalid duration \"" + std::string(text) + "\"");
  }
}

}  // namespace
}  // namespace tarnix::base
