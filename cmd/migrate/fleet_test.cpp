/*
 * Pins down the shard and tenant rules that need no database: which texts pass, the exact error
 * texts, fixed hash results and the URLs built for a tenant. Tables of cases run in loops that
 * stream the input into the failure message, so a broken row names itself.
 */
#include "cmd/migrate/fleet.h"

#include <map>
#include <string>

#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using testutil::HasErrText;

TEST(ParseShard, TwoNumbersWithTheIndexBelowTheCount) {
  // Success with an empty optional: asking for no shard is not an error.
  EXPECT_EQ(ParseShard("").value(), std::nullopt);
  for (const auto& [text, index, count] :
       {std::tuple{"0/1", 0, 1}, std::tuple{"3/4", 3, 4}, std::tuple{"0/1000", 0, 1000}}) {
    base::Result<std::optional<Shard>> shard = ParseShard(text);
    // Both layers must hold a value before the lines below dereference them, so this one ends the
    // test.
    ASSERT_TRUE(shard.has_value() && shard->has_value()) << text;
    EXPECT_EQ((*shard)->index, index) << text;
    EXPECT_EQ((*shard)->count, count) << text;
  }
  for (const char* bad : {"4/4", "1/0", "-1/4", "1", "1/", "/4", "a/b", "1/4/2", " 1/4", "1/4 ",
                          "+1/4", "99999999999/2"}) {
    EXPECT_THAT(ParseShard(bad),
                HasErrText("write I/N with 0 <= I < N, such as 0/4 for the first of four shards"))
        << bad;
  }
}

// The pods of one Indexed Job may run different builds during a rollout:
// which shard a name falls in must never change.
TEST(ShardOfKey, StableAndSpread) {
  // These are fixed results of the hash. If one changes, old and new builds side by side could
  // both take a name, or neither. With a count of 1 the remainder is 0 for any key.
  for (const auto& [key, count, shard] :
       {std::tuple{".env-tenant1", 1000, 369}, std::tuple{"tenant_0042", 1000, 746},
        std::tuple{"/config/.env-acme", 8, 1}, std::tuple{"", 1, 0}}) {
    EXPECT_EQ(ShardOfKey(key, count), shard) << key;
  }
  // Names that differ in their last byte spread over the shards.
  std::map<int, int> perShard;
  for (int i = 0; i < 4000; ++i) ++perShard[ShardOfKey(".env-t" + std::to_string(i), 4)];
  // A shard that got no name has no entry in the map, so the loop below would not notice it.
  ASSERT_EQ(perShard.size(), 4u);
  // 4000 names over 4 shards make 1000 each on average; the bounds allow 15 percent either way.
  for (const auto& [shard, n] : perShard) {
    EXPECT_GT(n, 850) << shard;
    EXPECT_LT(n, 1150) << shard;
  }
}

TEST(CheckTenantSchemaName, SearchPathNamesOnly) {
  // The long name holds each allowed character but $, which "a$b" has after the first place.
  for (const char* ok : {"tenant_1", "t", "_x", "a$b", "abcdefghijklmnopqrstuvwxyz0123456789_"}) {
    EXPECT_TRUE(CheckTenantSchemaName(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "Tenant", "1tenant", "$x", "a,b", "a.b", "a\"b", "a b", "é",
                          "t\x1b[2J"}) {
    EXPECT_FALSE(CheckTenantSchemaName(bad).has_value()) << bad;
  }
  // The newline comes out as \x0a, which keeps the message on one line.
  EXPECT_THAT(CheckTenantSchemaName("a\nb"), HasErrText("tenant schema \"a\\x0ab\" cannot be run: a "
                                                        "tenant schema's name must be lower-case "
                                                        "letters, digits, _ and $ (not first), at "
                                                        "most 63 bytes"));
}

TEST(TenantURL, SetsTheSearchPathAlone) {
  base::Result<std::string> url =
      TenantURL("postgres://app:pw@db/auth?search_path=public&sslmode=disable", "tenant_7");
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(*url, "postgres://app:pw@db/auth?search_path=tenant_7&sslmode=disable");
  EXPECT_FALSE(TenantURL("postgres://db/auth", "Bad").has_value());
  // The host-less forms keep their socket folder and their missing host.
  for (const auto& [given, want] :
       {std::pair{"postgres://app@:5432/auth?host=%2Fvar%2Frun%2Fpostgresql",
                  "postgres://app@:5432/auth?host=%2Fvar%2Frun%2Fpostgresql&search_path=t1"},
        std::pair{"postgres:///auth", "postgres:///auth?search_path=t1"}}) {
    base::Result<std::string> tenant = TenantURL(given, "t1");
    ASSERT_TRUE(tenant.has_value()) << given << ": " << tenant.error().Message();
    // Comparing the whole text shows that %2F stays encoded and that a URL without a query gains
    // one.
    EXPECT_EQ(*tenant, want);
  }
}

}  // namespace
}  // namespace tarnix::cli
