// A fleet: the many runs of one invocation, split across processes and
// machines, or one database's tenant schemas.
//
// -shard I/N (or TARNIX_SHARD) keeps the runs whose stable hash falls in
// shard I of N, so N processes started with the same command (the pods of a
// Kubernetes Indexed Job, which numbers them from 0) split a fleet with no
// coordination beyond each database's migration lock: a run given to two
// shards by mistake only finds nothing left to do the second time.
// TARNIX_TENANT_SCHEMAS names a query whose rows are the schema names of
// one database's tenants; each becomes a run of its own with its own
// search_path, and so its own bookkeeping table and migration lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tarnix::cli {

// Shard `index` of `count`, counted from 0.
struct Shard {
  int index = 0;
  int count = 1;
};

// The shard that "I/N" names, nullopt for "". Fails, with a text that says
// how to write it, for anything but two decimal numbers with 0 <= I < N.
base::Result<std::optional<Shard>> ParseShard(std::string_view text);

// The shard -shard names, else TARNIX_SHARD; nullopt when neither is set.
// A TARNIX_SHARD that does not parse fails as
// invalid TARNIX_SHARD "VALUE": REASON
base::Result<std::optional<Shard>> ShardSetting(const std::string& flag);

// The shard of `count` that `key` falls in: a 64-bit FNV-1a hash of its
// bytes, mixed, modulo `count`. The same on every machine and build.
int ShardOfKey(std::string_view key, int count);

// Success iff `name` can be a tenant schema: it names one schema in a
// search_path as written, so lower-case letters, digits, "_" and "$", not
// starting with a digit or "$". Otherwise an error that names it.
base::Status CheckTenantSchemaName(std::string_view name);

// Runs `query` on the database of `url` and returns the first column of its
// rows, in their order, without repeats. Fails for a URL that is not
// PostgreSQL and with the server's error for a failing query, as
// "TARNIX_TENANT_SCHEMAS: %w".
base::Result<std::vector<std::string>> ListTenantSchemas(const std::string& url,
                                                         const std::string& query);

// The variable that gives a run its tenant schema.
inline constexpr char kTenantSchemaVariable[] = "TARNIX_TENANT_SCHEMA";

// `url` with its search_path set to `schema` alone: the URL of one tenant's
// run. Fails for a URL that does not parse or is not PostgreSQL, and for a
// schema name that CheckTenantSchemaName refuses.
base::Result<std::string> TenantURL(const std::string& url, const std::string& schema);

}  // namespace tarnix::cli
