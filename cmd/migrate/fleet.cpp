/*
 * Turns the settings of an invocation with many runs into values to act on: the shard of this
 * process, the shard of a key, and a database URL for a tenant schema. Flag and environment text
 * both go through ParseShard, and a key belongs to a shard when ShardOfKey, given that shard's
 * count, returns its index. ListTenantSchemas passes names on as the query gave them; TenantURL
 * checks a name before it goes into a URL.
 */
#include "cmd/migrate/fleet.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "pkg/base/text.h"
#include "pkg/base/url.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/driver.h"

namespace tarnix::cli {
namespace {

// The digit test is needed because from_chars would take a leading minus. A number too large for
// int, such as 99999999999, sets ec and so gives nullopt.
std::optional<int> parseNumber(std::string_view s) {
  int n = 0;
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The PostgreSQL dialect of `u`, or an error naming what needs it.
base::Status needPostgres(const base::Url& u) {
  const Dialect* dialect = LookupDialect(u.scheme);
  if (dialect == nullptr || !dialect->tenantSchemas) {
    return base::NewError("TARNIX_TENANT_SCHEMAS needs a PostgreSQL database: tenant schemas are "
                          "schemas of one PostgreSQL database");
  }
  return {};
}

}  // namespace

base::Result<std::optional<Shard>> ParseShard(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const size_t slash = text.find('/');
  std::optional<int> index, count;
  // Only the first slash splits: "1/4/2" leaves "4/2" as the count, which parseNumber refuses.
  // Without a slash both stay empty and fail below.
  if (slash != std::string_view::npos) {
    index = parseNumber(text.substr(0, slash));
    count = parseNumber(text.substr(slash + 1));
  }
  if (!index || !count || *count < 1 || *index >= *count) {
    return base::NewError(
        "write I/N with 0 <= I < N, such as 0/4 for the first of four shards");
  }
  return Shard{*index, *count};
}

base::Result<std::optional<Shard>> ShardSetting(const std::string& flag) {
  if (!flag.empty()) return ParseShard(flag);
  const char* env = std::getenv("TARNIX_SHARD");
  // An empty variable counts as unset, which is what the TARNIX_SHARD= that runJob gives its
  // children relies on.
  if (env == nullptr || *env == '\0') return std::nullopt;
  base::Result<std::optional<Shard>> shard = ParseShard(env);
  if (!shard) {
    return base::Errorf("invalid TARNIX_SHARD \"%s\": %w", base::EscapeControlBytes(env),
                        shard.error());
  }
  return shard;
}

int ShardOfKey(std::string_view key, int count) {
  std::uint64_t h = 14695981039346656037ull;
  // Unsigned, so that bytes from 0x80 up hash the same where plain char is signed.
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // FNV's low bits follow the last bytes closely (".env-t1", ".env-t2"):
  // mix them all in before taking the remainder.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  // `count` must be at least 1, as ParseShard ensures; the unsigned remainder then lies in 0 to
  // count - 1.
  return static_cast<int>(h % static_cast<std::uint64_t>(count));
}

base::Status CheckTenantSchemaName(std::string_view name) {
  // The empty test guards name[0]. PostgreSQL by default cuts identifiers to 63 bytes, so two
  // longer names could become one schema.
  bool ok = !name.empty() && name.size() < 64 && !(name[0] >= '0' && name[0] <= '9') &&
            name[0] != '$';
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$');
  }
  if (ok) return {};
  return base::Errorf(
      "tenant schema \"%s\" cannot be run: a tenant schema's name must be lower-case letters, "
      "digits, _ and $ (not first), at most 63 bytes",
      base::EscapeControlBytes(name));
}

base::Result<std::vector<std::string>> ListTenantSchemas(const std::string& url,
                                                         const std::string& query) {
  base::Result<base::Url> u = base::ParseUrl(url);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  TARNIX_RETURN_IF_ERROR(needPostgres(*u));
  DB db = New(*u);
  base::Result<std::unique_ptr<tarnix::Driver>> driver = db.Driver();
  if (!driver) return base::Errorf("TARNIX_TENANT_SCHEMAS: %w", driver.error());
  base::Result<std::unique_ptr<Session>> session = (*driver)->Open();
  if (!session) return base::Errorf("TARNIX_TENANT_SCHEMAS: %w", session.error());
  base::Result<dbutil::Rows> rows = (*session)->Handle().Query(query);
  (*session)->CloseConnections();
  if (!rows) return base::Errorf("TARNIX_TENANT_SCHEMAS: %w", rows.error());
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (int row = 1; rows->Next(); ++row) {
    base::Result<dbutil::Value> name = rows->Nullable(0);
    if (!name) return base::Errorf("TARNIX_TENANT_SCHEMAS: %w", name.error());
    // A NULL is no name of a schema: the query is wrong, not one tenant.
    if (!*name) {
      return base::Errorf(
          "TARNIX_TENANT_SCHEMAS: the query gave NULL in row %d where a schema name belongs; "
          "it must give one schema name per row",
          row);
    }
    // insert copies the name, so it can still be moved into the result. The set finds repeats and
    // the vector keeps the order: b, a, b gives b, a.
    if (seen.insert(**name).second) names.push_back(std::move(**name));
  }
  return names;
}

base::Result<std::string> TenantURL(const std::string& url, const std::string& schema) {
  TARNIX_RETURN_IF_ERROR(CheckTenantSchemaName(schema));
  base::Result<base::Url> u = base::ParseUrl(url);
  if (!u) return base::Errorf("invalid database URL: %w", u.error());
  TARNIX_RETURN_IF_ERROR(needPostgres(*u));
  base::Values query = u->Query();
  // Set replaces a search_path the URL already has, and the other parameters stay.
  query.Set("search_path", schema);
  u->rawQuery = query.Encode();
  return u->String();
}

}  // namespace tarnix::cli
