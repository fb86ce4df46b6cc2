#include <gtest/gtest.h>

#include <string>

#include "pkg/sqldb/sqldb.h"

namespace tarnix::sqldb {
namespace {

TEST(QuoteIdentifierTest, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"users", "\"users\""},
      {"", "\"\""},
      {"my table", "\"my table\""},
      {"a\"b", "\"a\"\"b\""},
      {"\"", "\"\"\"\""},
      {std::string("ab\0cd", 5), "\"ab\""},
      {std::string("\0x", 2), "\"\""},
      {"Ünïcode", "\"Ünïcode\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIdentifier(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnix::sqldb
