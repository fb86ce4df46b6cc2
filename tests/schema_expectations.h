// The authentication schema as the migration sets must build it, written
// once for both dialects, and its rendering as a catalogue snapshot.
//
// The schema tests read the real catalogue of a migrated database (SQLite's
// pragmas, PostgreSQL's pg_catalog), render it with the same Snapshot type,
// and compare it with ExpectedSnapshot(dialect). The two dialects share every
// row of the tables below; where they part, a row says so (Only::kPg), and
// the type of a column is a Kind that each dialect spells its own way.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnix::schematest {

// Turns a declarative description of tables into text lines for one dialect, so that an expected
// schema can be compared line by line. The rows of Schema() are filtered by In, spelled by
// TypeName and DefaultText, and formatted by the ...Line helpers; ExpectedTable collects the lines
// of one table and ExpectedSnapshot those of every table that exists at a chosen version. The
// ...Line helpers take plain strings and flags, not rows, so data read from a catalogue can pass
// through the same formatting. The row tables are function-local statics, built on the first call
// and handed out by const reference. Wording, spacing and line order all count in a comparison, so
// a change to a helper changes both sides only if both use it.
enum class Dialect { kPg, kSqlite };

// Which dialects have a column, index or constraint.
enum class Only { kBoth, kPg, kSqlite };

// A row that is not kBoth belongs to d when "is it kPg" has the same answer on both sides: kSqlite
// with Dialect::kSqlite gives false == false, so it is in; kSqlite with kPg gives false == true,
// so it is out. This relies on there being exactly two dialects, as a third would be treated like
// SQLite.
inline bool In(Only only, Dialect d) {
  return only == Only::kBoth || (only == Only::kPg) == (d == Dialect::kPg);
}

// Column types: the row key, a reference to another row's id, and the
// plain kinds of value.
enum class Kind { kKey, kRef, kText, kBool, kInt, kTime };

// The spelling of a kind: PostgreSQL's information_schema data_type, and the
// type SQLite keeps as declared.
inline std::string TypeName(Kind k, Dialect d) {
  const bool pg = d == Dialect::kPg;
  // The switch has no default label, so compilers that check enum switches can point out a Kind
  // added without a spelling.
  switch (k) {
    // A key and a reference share one spelling, as a reference holds another row's id. They stay
    // separate kinds because kKey also brings the primary key mark and the generated default.
    case Kind::kKey:
    case Kind::kRef:
      return pg ? "uuid" : "TEXT";
    case Kind::kText:
      return pg ? "text" : "TEXT";
    case Kind::kBool:
      return pg ? "boolean" : "BOOLEAN";
    case Kind::kInt:
      return pg ? "integer" : "INTEGER";
    case Kind::kTime:
      return pg ? "timestamp without time zone" : "TIMESTAMP";
  }
  // Reached only for a value outside the enumerators; the odd text would then show up as a type
  // mismatch instead of passing unnoticed.
  return "?";
}

// Rows fill this struct by position, so the order of the fields is part of the format of Schema().
// `only` comes last with an initializer, which lets a row shared by both dialects leave it out.
struct ColumnDef {
  const char* name;
  Kind kind;
  bool notNull;      // declared NOT NULL (the key's implied one aside)
  const char* dflt;  // as written in the SQL, nullptr for none
  Only only = Only::kBoth;
};

// A default as the catalogue shows it: SQLite keeps the text as written;
// PostgreSQL prints literals with their type and keywords in lower case.
inline std::optional<std::string> DefaultText(const ColumnDef& c, Dialect d) {
  // The kind decides the key's default before `dflt` is looked at, so text given in a key row
  // would be ignored. PostgreSQL generates the id itself, while in SQLite the column shows no
  // default.
  if (c.kind == Kind::kKey) {
    if (d == Dialect::kPg) return std::string("gen_random_uuid()");
    return std::nullopt;
  }
  if (!c.dflt) return std::nullopt;
  // From here on the default must be non-empty text, since front() below needs a first character.
  std::string v = c.dflt;
  if (d == Dialect::kSqlite) return v;
  // A leading quote marks a string literal: 'basic' becomes 'basic'::text. The column's kind is
  // not consulted, so a quoted default on a column that is not text would get the same suffix.
  if (v.front() == '\'') return v + "::text";
  // The match is exact and case-sensitive, so rows have to write TRUE and FALSE in capitals.
  // Numbers such as 10, and CURRENT_TIMESTAMP, match none of these tests and pass through
  // unchanged.
  if (v == "TRUE") return std::string("true");
  if (v == "FALSE") return std::string("false");
  return v;
}

// An index made by its own CREATE INDEX, as opposed to one the server keeps behind a UNIQUE
// constraint, which is described by UniqueDef. The order of `columns` is rendered as given, so
// (tenant_id, email) and (email, tenant_id) count as different indexes.
struct IndexDef {
  const char* name;
  std::vector<std::string> columns;
  bool unique = false;
  Only only = Only::kBoth;
};

// A UNIQUE constraint; `pgName` is the name PostgreSQL shows (given in the
// migration, or the server's automatic one). SQLite shows no names.
struct UniqueDef {
  // Column order matters here too, since the list is printed as it stands.
  std::vector<std::string> columns;
  const char* pgName;
  Only only = Only::kBoth;
};

// Covers references of one column only. The referenced column has no field because ExpectedTable
// fills in "id" for every key.
struct ForeignKeyDef {
  const char* column;
  const char* refTable;
  // Printed word for word after ON DELETE, so the reader of the catalogue has to produce the same
  // spelling, including "NO ACTION" where the migration names no action.
  const char* onDelete;  // "CASCADE", "SET NULL", "NO ACTION"
  Only only = Only::kBoth;
};

struct TableDef {
  const char* name;
  // ExpectedSnapshot uses this to leave out tables that do not exist yet. Columns, indexes and
  // constraints have no version of their own, so anything a later migration added to the table
  // would be expected from the table's first version on.
  const char* migration;  // version of the migration that creates it
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;  // in order of creation
  std::vector<UniqueDef> uniques;
  std::vector<ForeignKeyDef> foreignKeys;
};

// Each version equals the numeric prefix of a name in MigrationFileNames(). All have 14 digits, so
// comparing them as text gives the same order as comparing them as numbers; a version of another
// length would break the comparisons in ExpectedSnapshot.
constexpr const char* kTenantsVersion = "20260403130933";
constexpr const char* kUsersVersion = "20260403132426";
constexpr const char* kRolesVersion = "20260403132531";
constexpr const char* kSessionsVersion = "20260403132608";
constexpr const char* kTokensVersion = "20260403132744";
constexpr const char* kVerificationsVersion = "20260403132933";
constexpr const char* kSecurityVersion = "20260403133029";

// The seven file names, in order of application; both sets hold them all.
inline const std::vector<std::string>& MigrationFileNames() {
  // Built once on the first call, and the reference stays valid for the rest of the program, so
  // callers can iterate over it without a copy.
  static const std::vector<std::string> names = {
      "20260403130933_create_tenants.sql",
      "20260403132426_create_users.sql",
      "20260403132531_create_roles.sql",
      "20260403132608_create_sessions.sql",
      "20260403132744_create_refresh_and_password_reset_tokens.sql",
      "20260403132933_create_verifications_and_2fa.sql",
      "20260403133029_create_security_and_audit_tables.sql",
  };
  return names;
}

// The fifteen tables, in schema order.
inline const std::vector<TableDef>& Schema() {
  using K = Kind;
  // Shorthands for rows that recur in many tables. They are copied into the static table below
  // when it is first built; the char pointers inside the copies stay valid because they point to
  // string literals.
  constexpr const char* kNow = "CURRENT_TIMESTAMP";
  // Neither NOT NULL nor a default is stated here: both differ by dialect and are derived from
  // kKey, by ExpectedTable and DefaultText.
  const auto key = ColumnDef{"id", K::kKey, false, nullptr};
  const auto tenantRef = ColumnDef{"tenant_id", K::kRef, true, nullptr};
  // Only for a mandatory user. audit_logs and security_events write their user_id out as nullable
  // instead, because their foreign key uses SET NULL and a NOT NULL column could not take that
  // null when the user is deleted.
  const auto userRef = ColumnDef{"user_id", K::kRef, true, nullptr};
  // The column and its foreign key are separate rows, and using tenantRef does not bring this key
  // along: failed_login_attempts has a mandatory tenant_id but an empty foreign key list.
  const auto tenantFk = ForeignKeyDef{"tenant_id", "tenants", "CASCADE"};
  const auto userFk = ForeignKeyDef{"user_id", "users", "CASCADE"};
  // Each entry gives name, version, columns, indexes, uniques and foreign keys by position, so an
  // empty list still needs its braces. Rows that depend on each other must carry the same Only,
  // which nothing here checks: tenants.parent_id is kPg both as a column and as a foreign key. A
  // rule the dialects build differently takes two rows: one email per tenant in users is the
  // unique index idx_users_tenant_email in SQLite and the constraint users_tenant_email_unique in
  // PostgreSQL.
  static const std::vector<TableDef> tables = {
      {"tenants",
       kTenantsVersion,
       {key,
        {"parent_id", K::kRef, false, nullptr, Only::kPg},
        {"name", K::kText, true, nullptr},
        {"plan_type", K::kText, true, "'basic'"},
        {"is_active", K::kBool, false, "TRUE"},
        {"max_users", K::kInt, false, "10"},
        {"max_storage_mb", K::kInt, false, "1024"},
        {"subscription_expires_at", K::kTime, false, nullptr},
        {"custom_domain", K::kText, false, nullptr},
        {"subdomain", K::kText, false, nullptr},
        {"logo_url", K::kText, false, nullptr},
        {"primary_color", K::kText, false, "'#3b82f6'"},
        {"created_at", K::kTime, false, kNow},
        {"updated_at", K::kTime, false, kNow},
        {"deleted_at", K::kTime, false, nullptr},
        {"owner_user_id", K::kRef, false, nullptr},
        {"owner_email", K::kText, false, nullptr},
        {"owner_name", K::kText, false, nullptr}},
       {{"idx_tenants_is_active", {"is_active"}},
        {"idx_tenants_custom_domain", {"custom_domain"}},
        {"idx_tenants_subdomain", {"subdomain"}}},
       {{{"subdomain"}, "tenants_subdomain_key"}},
       {{"parent_id", "tenants", "NO ACTION", Only::kPg}}},
      {"users",
       kUsersVersion,
       {key,
        tenantRef,
        {"email", K::kText, true, nullptr},
        {"password_hash", K::kText, true, nullptr},
        {"name", K::kText, true, nullptr},
        {"email_verified", K::kBool, false, "FALSE"},
        {"email_verified_at", K::kTime, false, nullptr},
        {"is_active", K::kBool, false, "TRUE"},
        {"is_locked", K::kBool, false, "FALSE"},
        {"failed_login_attempts", K::kInt, false, "0"},
        {"locked_until", K::kTime, false, nullptr},
        {"last_login_at", K::kTime, false, nullptr},
        {"last_login_ip", K::kText, false, nullptr},
        {"current_login_ip", K::kText, false, nullptr},
        {"last_login_user_agent", K::kText, false, nullptr},
        {"role", K::kText, false, "'user'"},
        {"avatar_url", K::kText, false, nullptr},
        {"phone", K::kText, false, nullptr},
        {"timezone", K::kText, false, "'UTC'"},
        {"language", K::kText, false, "'en'"},
        {"created_at", K::kTime, false, kNow},
        {"updated_at", K::kTime, false, kNow},
        {"deleted_at", K::kTime, false, nullptr},
        {"created_by", K::kRef, false, nullptr},
        {"updated_by", K::kRef, false, nullptr}},
       {{"idx_users_tenant_email", {"tenant_id", "email"}, true, Only::kSqlite},
        {"idx_users_tenant_id", {"tenant_id"}},
        {"idx_users_email", {"email"}},
        {"idx_users_email_verified", {"email_verified"}},
        {"idx_users_is_active", {"is_active"}},
        {"idx_users_is_locked", {"is_locked"}}},
       {{{"tenant_id", "email"}, "users_tenant_email_unique", Only::kPg}},
       {tenantFk}},
      {"roles",
       kRolesVersion,
       {key,
        tenantRef,
        {"name", K::kText, true, nullptr},
        {"description", K::kText, false, nullptr},
        {"is_system_role", K::kBool, false, "FALSE"},
        {"created_at", K::kTime, false, kNow},
        {"updated_at", K::kTime, false, kNow}},
       {{"idx_roles_tenant_id", {"tenant_id"}}, {"idx_roles_tenant_name", {"tenant_id", "name"}}},
       {{{"tenant_id", "name"}, "roles_tenant_name_unique"}},
       {tenantFk}},
      {"permissions",
       kRolesVersion,
       {key,
        {"name", K::kText, true, nullptr},
        {"resource", K::kText, true, nullptr},
        {"action", K::kText, true, nullptr},
        {"description", K::kText, false, nullptr}},
       {{"idx_permissions_resource", {"resource"}}, {"idx_permissions_action", {"action"}}},
       {{{"name"}, "permissions_name_key"}},
       {}},
      {"role_permissions",
       kRolesVersion,
       {key,
        {"role_id", K::kRef, true, nullptr},
        {"permission_id", K::kRef, true, nullptr},
        {"created_at", K::kTime, false, kNow}},
       {{"idx_role_permissions_role_id", {"role_id"}},
        {"idx_role_permissions_permission_id", {"permission_id"}}},
       {{{"role_id", "permission_id"}, "role_permissions_unique"}},
       {{"role_id", "roles", "CASCADE"}, {"permission_id", "permissions", "CASCADE"}}},
      {"user_roles",
       kRolesVersion,
       {key,
        tenantRef,
        userRef,
        {"role_id", K::kRef, true, nullptr},
        {"assigned_by", K::kRef, false, nullptr},
        {"assigned_at", K::kTime, false, kNow},
        {"expired_at", K::kTime, false, nullptr}},
       {{"idx_user_roles_tenant_id", {"tenant_id"}},
        {"idx_user_roles_user_id", {"user_id"}},
        {"idx_user_roles_role_id", {"role_id"}}},
       {{{"tenant_id", "user_id", "role_id"}, "user_roles_unique"}},
       {tenantFk, userFk, {"role_id", "roles", "CASCADE"}}},
      {"sessions",
       kSessionsVersion,
       {key,
        tenantRef,
        userRef,
        {"session_token", K::kText, true, nullptr},
        {"device_type", K::kText, false, nullptr},
        {"device_name", K::kText, false, nullptr},
        {"device_id", K::kText, false, nullptr},
        {"user_agent", K::kText, false, nullptr},
        {"ip_address", K::kText, true, nullptr},
        {"location_city", K::kText, false, nullptr},
        {"location_country", K::kText, false, nullptr},
        {"location_region", K::kText, false, nullptr, Only::kPg},
        {"created_at", K::kTime, false, kNow},
        {"expires_at", K::kTime, true, nullptr},
        {"last_accessed_at", K::kTime, false, nullptr},
        {"is_revoked", K::kBool, false, "FALSE"},
        {"revoked_at", K::kTime, false, nullptr},
        {"revoked_reason", K::kText, false, nullptr},
        {"logout_at", K::kTime, false, nullptr}},
       {{"idx_sessions_tenant_id", {"tenant_id"}},
        {"idx_sessions_user_id", {"user_id"}},
        {"idx_sessions_token", {"session_token"}},
        {"idx_sessions_device_id", {"device_id"}},
        {"idx_sessions_expires_at", {"expires_at"}},
        {"idx_sessions_is_revoked", {"is_revoked"}}},
       {{{"session_token"}, "sessions_session_token_key"}},
       {tenantFk, userFk}},
      {"refresh_tokens",
       kTokensVersion,
       {key,
        tenantRef,
        userRef,
        {"token_hash", K::kText, true, nullptr},
        {"previous_token_hash", K::kText, false, nullptr},
        {"device_id", K::kText, false, nullptr},
        {"user_agent", K::kText, false, nullptr},
        {"ip_address", K::kText, true, nullptr},
        {"created_at", K::kTime, false, kNow},
        {"expires_at", K::kTime, true, nullptr},
        {"used_at", K::kTime, false, nullptr},
        {"revoked_at", K::kTime, false, nullptr},
        {"is_revoked", K::kBool, false, "FALSE"},
        {"revoke_reason", K::kText, false, nullptr}},
       {{"idx_refresh_tokens_tenant_id", {"tenant_id"}},
        {"idx_refresh_tokens_user_id", {"user_id"}},
        {"idx_refresh_tokens_hash", {"token_hash"}},
        {"idx_refresh_tokens_expires_at", {"expires_at"}},
        {"idx_refresh_tokens_device_id", {"device_id"}}},
       {{{"token_hash"}, "refresh_tokens_token_hash_key"}},
       {tenantFk, userFk}},
      {"password_reset_tokens",
       kTokensVersion,
       {key,
        tenantRef,
        userRef,
        {"token_hash", K::kText, true, nullptr},
        {"created_at", K::kTime, false, kNow},
        {"expires_at", K::kTime, true, nullptr},
        {"used_at", K::kTime, false, nullptr},
        {"is_used", K::kBool, false, "FALSE"},
        {"is_revoked", K::kBool, false, "FALSE"},
        {"ip_address", K::kText, false, nullptr},
        {"user_agent", K::kText, false, nullptr}},
       {{"idx_password_reset_tokens_tenant_id", {"tenant_id"}},
        {"idx_password_reset_tokens_user_id", {"user_id"}},
        {"idx_password_reset_tokens_hash", {"token_hash"}},
        {"idx_password_reset_tokens_expires_at", {"expires_at"}}},
       {{{"token_hash"}, "password_reset_tokens_token_hash_key"}},
       {tenantFk, userFk}},
      {"email_verification_tokens",
       kVerificationsVersion,
       {key,
        tenantRef,
        userRef,
        {"email", K::kText, true, nullptr},
        {"token_hash", K::kText, true, nullptr},
        {"previous_email", K::kText, false, nullptr},
        {"created_at", K::kTime, false, kNow},
        {"expires_at", K::kTime, true, nullptr},
        {"verified_at", K::kTime, false, nullptr},
        {"is_used", K::kBool, false, "FALSE"},
        {"ip_address", K::kText, false, nullptr},
        {"user_agent", K::kText, false, nullptr}},
       {{"idx_email_verification_tokens_tenant_id", {"tenant_id"}},
        {"idx_email_verification_tokens_user_id", {"user_id"}},
        {"idx_email_verification_tokens_hash", {"token_hash"}},
        {"idx_email_verification_tokens_expires_at", {"expires_at"}}},
       {{{"token_hash"}, "email_verification_tokens_token_hash_key"}},
       {tenantFk, userFk}},
      {"two_factor_auth",
       kVerificationsVersion,
       {key,
        tenantRef,
        userRef,
        {"secret_key", K::kText, true, nullptr},
        {"backup_codes", K::kText, false, nullptr},
        {"is_enabled", K::kBool, false, "FALSE"},
        {"verified_at", K::kTime, false, nullptr},
        {"recovery_codes_used", K::kInt, false, "0"},
        {"created_at", K::kTime, false, kNow},
        {"last_used_at", K::kTime, false, nullptr}},
       {{"idx_two_factor_auth_tenant_id", {"tenant_id"}},
        {"idx_two_factor_auth_user_id", {"user_id"}}},
       {{{"user_id"}, "two_factor_auth_user_id_key"},
        {{"tenant_id", "user_id"}, "two_factor_auth_user_unique", Only::kPg}},
       {tenantFk, userFk}},
      {"two_factor_backup_codes",
       kVerificationsVersion,
       {key,
        tenantRef,
        userRef,
        {"code_hash", K::kText, true, nullptr},
        {"is_used", K::kBool, false, "FALSE"},
        {"used_at", K::kTime, false, nullptr},
        {"used_ip_address", K::kText, false, nullptr},
        {"created_at", K::kTime, false, kNow}},
       {{"idx_two_factor_backup_codes_tenant_id", {"tenant_id"}},
        {"idx_two_factor_backup_codes_user_id", {"user_id"}},
        {"idx_two_factor_backup_codes_code_hash", {"code_hash"}}},
       {},
       {tenantFk, userFk}},
      {"failed_login_attempts",
       kSecurityVersion,
       {key,
        tenantRef,
        {"email", K::kText, true, nullptr},
        {"ip_address", K::kText, true, nullptr},
        {"user_agent", K::kText, false, nullptr},
        {"attempt_count", K::kInt, false, "1"},
        {"first_attempt_at", K::kTime, false, kNow},
        {"last_attempt_at", K::kTime, false, kNow},
        {"is_blocked", K::kBool, false, "FALSE"},
        {"blocked_until", K::kTime, false, nullptr},
        {"blocked_reason", K::kText, false, nullptr}},
       {{"idx_failed_login_attempts_tenant_id", {"tenant_id"}},
        {"idx_failed_login_attempts_email", {"email"}},
        {"idx_failed_login_attempts_ip", {"ip_address"}},
        {"idx_failed_login_attempts_last_attempt", {"last_attempt_at"}},
        {"idx_failed_login_attempts_is_blocked", {"is_blocked"}}},
       {},
       {}},
      {"audit_logs",
       kSecurityVersion,
       {key,
        tenantRef,
        {"user_id", K::kRef, false, nullptr},
        {"event_type", K::kText, true, nullptr},
        {"event_category", K::kText, true, nullptr},
        {"action", K::kText, true, nullptr},
        {"resource_type", K::kText, false, nullptr},
        {"resource_id", K::kRef, false, nullptr},
        {"details", K::kText, false, nullptr},
        {"ip_address", K::kText, true, nullptr},
        {"user_agent", K::kText, false, nullptr},
        {"request_id", K::kText, false, nullptr},
        {"session_id", K::kRef, false, nullptr},
        {"status", K::kText, true, nullptr},
        {"failure_reason", K::kText, false, nullptr},
        {"created_at", K::kTime, false, kNow}},
       {{"idx_audit_logs_tenant_id", {"tenant_id"}},
        {"idx_audit_logs_user_id", {"user_id"}},
        {"idx_audit_logs_event_type", {"event_type"}},
        {"idx_audit_logs_event_category", {"event_category"}},
        {"idx_audit_logs_created_at", {"created_at"}},
        {"idx_audit_logs_ip_address", {"ip_address"}},
        {"idx_audit_logs_resource", {"resource_type", "resource_id"}}},
       {},
       {tenantFk, {"user_id", "users", "SET NULL"}}},
      {"security_events",
       kSecurityVersion,
       {key,
        tenantRef,
        {"user_id", K::kRef, false, nullptr},
        {"event_type", K::kText, true, nullptr},
        {"severity", K::kText, true, nullptr},
        {"description", K::kText, true, nullptr},
        {"details", K::kText, false, nullptr},
        {"detection_rule", K::kText, false, nullptr},
        {"ip_address", K::kText, false, nullptr},
        {"user_agent", K::kText, false, nullptr},
        {"is_resolved", K::kBool, false, "FALSE"},
        {"resolved_at", K::kTime, false, nullptr},
        {"resolved_by", K::kRef, false, nullptr},
        {"resolution_notes", K::kText, false, nullptr},
        {"created_at", K::kTime, false, kNow}},
       {{"idx_security_events_tenant_id", {"tenant_id"}},
        {"idx_security_events_user_id", {"user_id"}},
        {"idx_security_events_severity", {"severity"}},
        {"idx_security_events_event_type", {"event_type"}},
        {"idx_security_events_is_resolved", {"is_resolved"}},
        {"idx_security_events_created_at", {"created_at"}}},
       {},
       {tenantFk, {"user_id", "users", "SET NULL"}}},
  };
  return tables;
}

// The tables under row-level security in PostgreSQL, in the order the
// migration switches it on.
inline const std::vector<std::string>& TenantIsolatedTables() {
  // Names must match those in Schema() exactly, because ExpectedTable looks them up by text and an
  // unknown name simply has no effect. The policy expected for these tables compares tenant_id, so
  // a table listed here needs that column.
  static const std::vector<std::string> t = {"users", "sessions", "audit_logs", "security_events"};
  return t;
}

// One table as a catalogue shows it. Lines are compared as text, so a
// mismatch prints as a diff of the two renderings.
struct TableSnapshot {
  // Order is part of the comparison: the same columns in another order are a mismatch.
  std::vector<std::string> columns;      // in column order
  // Not sorted by ExpectedTable, so the other side must also deliver indexes in creation order and
  // leave out those that the server makes for keys and constraints.
  std::vector<std::string> indexes;      // created indexes, in creation order
  // Sorted as finished lines with std::string's own ordering; a snapshot read from a database has
  // to be sorted the same way, not by a database collation, to compare equal.
  std::vector<std::string> uniques;      // sorted
  std::vector<std::string> foreignKeys;  // sorted
  // Stays empty for SQLite. In PostgreSQL the row security line comes before the policy line, and
  // the two are not sorted.
  std::vector<std::string> extra;        // facts of one dialect (row security)
};

// Table name -> snapshot; the map keeps a stable order for printing.
using Snapshot = std::map<std::string, TableSnapshot>;

// The separator goes before each element but the first, so there is none at the end: {"tenant_id",
// "email"} gives "tenant_id, email", a single element is returned bare and an empty list gives an
// empty string.
inline std::string Join(const std::vector<std::string>& v, const char* sep = ", ") {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The parts come in a fixed order and absent ones leave no trace. The key column reads "id uuid
// NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY" in PostgreSQL and "id TEXT PRIMARY KEY" in
// SQLite.
inline std::string ColumnLine(const std::string& name, const std::string& type, bool notNull,
                              const std::optional<std::string>& dflt, bool pk) {
  std::string s = name + " " + type;
  if (notNull) s += " NOT NULL";
  // Tests whether a default is present, not whether its text is empty: an empty optional means the
  // column has no default.
  if (dflt) s += " DEFAULT " + *dflt;
  if (pk) s += " PRIMARY KEY";
  return s;
}

// For example "UNIQUE INDEX idx_users_tenant_email (tenant_id, email)", or "INDEX idx_users_email
// (email)" for a plain one.
inline std::string IndexLine(const std::string& name, const std::vector<std::string>& cols,
                             bool unique) {
  return std::string(unique ? "UNIQUE INDEX " : "INDEX ") + name + " (" + Join(cols) + ")";
}

// An empty name means that the dialect shows none: tenants gives "CONSTRAINT tenants_subdomain_key
// UNIQUE (subdomain)" with a name and "UNIQUE (subdomain)" without.
inline std::string UniqueLine(const std::string& name, const std::vector<std::string>& cols) {
  return (name.empty() ? std::string("UNIQUE") : "CONSTRAINT " + name + " UNIQUE") + " (" +
         Join(cols) + ")";
}

// For example "FOREIGN KEY (tenant_id) REFERENCES tenants (id) ON DELETE CASCADE". The
// constraint's own name is not part of the line, so a difference in that name goes unreported.
inline std::string ForeignKeyLine(const std::string& column, const std::string& refTable,
                                  const std::string& refColumn, const std::string& onDelete) {
  return "FOREIGN KEY (" + column + ") REFERENCES " + refTable + " (" + refColumn + ") ON DELETE " +
         onDelete;
}

// PostgreSQL marks a NOT NULL on the key column itself; SQLite lets a
// non-integer key hold NULL, so there the key is not NOT NULL.
inline TableSnapshot ExpectedTable(const TableDef& t, Dialect d) {
  TableSnapshot s;
  for (const auto& c : t.columns) {
    if (!In(c.only, d)) continue;
    // The primary key follows from the kind alone, so a table is expected to have one key column;
    // two kKey rows would both be marked PRIMARY KEY.
    const bool pk = c.kind == Kind::kKey;
    // With notNull false in the shared key row, this yields true for PostgreSQL and false for
    // SQLite; every other column keeps what its row declares.
    const bool notNull = c.notNull || (pk && d == Dialect::kPg);
    s.columns.push_back(ColumnLine(c.name, TypeName(c.kind, d), notNull, DefaultText(c, d), pk));
  }
  // Indexes keep the order of the rows and are left out of the sorting below, which is why those
  // rows must follow the order of creation.
  for (const auto& i : t.indexes)
    if (In(i.only, d)) s.indexes.push_back(IndexLine(i.name, i.columns, i.unique));
  // In SQLite the name is replaced by an empty one, so the constraint is compared by its columns
  // alone.
  for (const auto& u : t.uniques)
    if (In(u.only, d))
      s.uniques.push_back(UniqueLine(d == Dialect::kPg ? u.pgName : "", u.columns));
  for (const auto& f : t.foreignKeys)
    if (In(f.only, d))
      s.foreignKeys.push_back(ForeignKeyLine(f.column, f.refTable, "id", f.onDelete));
  // Sorting the finished lines removes any dependence on the order in which a catalogue returns
  // constraints. In user_roles the rows run tenant_id, user_id, role_id, but the sorted foreign
  // keys begin with role_id.
  std::sort(s.uniques.begin(), s.uniques.end());
  std::sort(s.foreignKeys.begin(), s.foreignKeys.end());
  if (d == Dialect::kPg) {
    const auto& iso = TenantIsolatedTables();
    // The list holds std::string, so each element is compared with the char pointer by content and
    // not by address.
    if (std::find(iso.begin(), iso.end(), t.name) != iso.end()) {
      // "Not forced" means that PostgreSQL does not apply the policies to the table's owner; a
      // FORCE ROW LEVEL SECURITY in a migration would have to change this line.
      s.extra.push_back("ROW LEVEL SECURITY (not forced)");
      // The text follows PostgreSQL's own printing of the stored expression, with its added
      // brackets and casts, so it can differ from the SQL in the migration. For users the line
      // starts "POLICY users_tenant_isolation". The explicit std::string is needed because t.name
      // and the literal are both char pointers, which cannot be added.
      s.extra.push_back(std::string("POLICY ") + t.name +
                        "_tenant_isolation PERMISSIVE FOR ALL TO public USING ((tenant_id = "
                        "(current_setting('app.current_tenant_id'::text))::uuid))");
    }
  }
  return s;
}

// The expected schema after the migrations up to and including `through`
// (a version) are applied; all of them by default.
inline Snapshot ExpectedSnapshot(Dialect d, const std::string& through = "99999999999999") {
  Snapshot snap;
  for (const auto& t : Schema()) {
    // Strictly greater, so the migration named by `through` is included. With kRolesVersion this
    // keeps tenants, users and the four tables created by the roles migration, and skips sessions
    // and the rest.
    if (std::string(t.migration) > through) continue;
    // ExpectedTable knows nothing of `through` and describes the table in its final state, so
    // `extra` may have to be taken back below. With kSessionsVersion, for example, users and
    // sessions are present but without their policies. The clearing drops the whole list, so a
    // fact that holds from an earlier migration could not be kept there as it stands.
    auto s = ExpectedTable(t, d);
    // Row-level security comes with the last migration.
    if (through < kSecurityVersion) s.extra.clear();
    // Keyed by table name, so a second entry of the same name in Schema() would replace the first.
    snap[t.name] = std::move(s);
  }
  return snap;
}

// Equal snapshots give equal text, and an empty one gives an empty string. Tables come out in the
// map's alphabetical order, not in that of Schema().
inline std::string Render(const Snapshot& snap) {
  std::ostringstream out;
  for (const auto& [name, t] : snap) {
    out << "TABLE " << name << "\n";
    // The groups follow in a fixed order without headings; the first words of a line, such as
    // CONSTRAINT, FOREIGN KEY or INDEX, tell the reader which group it belongs to. One item per
    // line keeps a textual diff down to the items that differ.
    for (const auto& l : t.columns) out << "  " << l << "\n";
    for (const auto& l : t.uniques) out << "  " << l << "\n";
    for (const auto& l : t.foreignKeys) out << "  " << l << "\n";
    for (const auto& l : t.indexes) out << "  " << l << "\n";
    for (const auto& l : t.extra) out << "  " << l << "\n";
  }
  return out.str();
}

}  // namespace tarnix::schematest
