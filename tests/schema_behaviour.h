// Behaviour of the migrated authentication schema, shared by the SQLite and
// the PostgreSQL schema tests.
//
// SchemaProbe runs statements on a migrated database through any
// dbutil::Transaction and knows how each dialect reports a refused row, so
// the checks below state which constraint refused it (NOT NULL, UNIQUE,
// FOREIGN KEY), not merely that something failed. The checks that walk every
// table take their columns and references from Schema() in
// schema_expectations.h, so a column added there is covered here too.
// A SQLite database must have foreign-key enforcement switched on for the
// reference checks. The whole-set checks (apply, roll back all) drive the
// engine and read the catalogue through a dialect's SnapshotReader.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fs.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/sqldb/sqldb.h"
#include "pkg/tarnix/db.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser.h"
#include "testing/testing.h"
#include "tests/schema_expectations.h"

namespace tarnix::schematest {

enum class Violation { kNotNull, kUnique, kForeignKey, kRowSecurity, kInvalidText };

inline const char* ViolationName(Violation v) {
  switch (v) {
    case Violation::kNotNull:
      return "NOT NULL";
    case Violation::kUnique:
      return "UNIQUE";
    case Violation::kForeignKey:
      return "FOREIGN KEY";
    case Violation::kRowSecurity:
      return "row-level security";
    case Violation::kInvalidText:
      return "invalid text representation";
  }
  return "?";
}

// Whether `err` is the dialect's report of violation `v`: SQLite's extended
// result codes, PostgreSQL's SQLSTATE codes.
inline bool IsViolation(const base::Error& err, Violation v, Dialect d) {
  if (d == Dialect::kSqlite) {
    const auto* e = base::As<sqldb::SqliteError>(err);
    if (!e) return false;
    switch (v) {
      case Violation::kNotNull:
        return e->Code() == 1299;  // SQLITE_CONSTRAINT_NOTNULL
      case Violation::kUnique:
        return e->Code() == 2067;  // SQLITE_CONSTRAINT_UNIQUE
      case Violation::kForeignKey:
        return e->Code() == 787;  // SQLITE_CONSTRAINT_FOREIGNKEY
      default:
        return false;
    }
  }
  const auto* e = base::As<sqldb::ServerError>(err);
  if (!e) return false;
  switch (v) {
    case Violation::kNotNull:
      return e->Sqlstate() == "23502";
    case Violation::kUnique:
      return e->Sqlstate() == "23505";
    case Violation::kForeignKey:
      return e->Sqlstate() == "23503";
    case Violation::kRowSecurity:
      return e->Sqlstate() == "42501";
    case Violation::kInvalidText:
      return e->Sqlstate() == "22P02";
  }
  return false;
}

// A SQL text literal.
inline std::string Lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

using Values = std::vector<std::pair<std::string, std::string>>;  // column -> SQL literal

// Every row of `sql` (with `args`), each row's columns in order, NULL as
// "NULL"; fails the test on error.
inline std::vector<std::vector<std::string>> AllRows(dbutil::Transaction& db,
                                                     const std::string& sql,
                                                     const dbutil::Params& args = {}) {
  std::vector<std::vector<std::string>> out;
  auto rows = db.Query(sql, args);
  if (!rows) {
    ADD_FAILURE() << sql << "\n  failed: " << rows.error().Message();
    return out;
  }
  while (rows->Next()) {
    std::vector<std::string> row;
    for (size_t i = 0; i < rows->ColumnCount(); ++i) {
      auto v = rows->Nullable(i);
      row.push_back(v && *v ? **v : "NULL");
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The first column of every row of `sql`.
inline std::vector<std::string> AllOfColumn(dbutil::Transaction& db, const std::string& sql,
                                            const dbutil::Params& args = {}) {
  std::vector<std::string> out;
  for (auto& r : AllRows(db, sql, args)) out.push_back(r.at(0));
  return out;
}

// The one section of migration file `name` of `set`.
inline std::optional<ParsedMigration> SectionOf(const base::ReadOnlyFS& set,
                                                const std::string& name) {
  auto text = set.ReadFile(name);
  EXPECT_TRUE(text.has_value()) << name;
  if (!text) return std::nullopt;
  auto parsed = parseMigrationContents(*text);
  EXPECT_TRUE(parsed.has_value()) << name << ": " << parsed.error().Message();
  if (!parsed || parsed->size() != 1) return std::nullopt;
  return (*parsed)[0];
}

// The version of the migration before file `names[i]`, "0" before the first.
inline std::string VersionBefore(size_t i) {
  return i == 0 ? "0" : MigrationFileNames()[i - 1].substr(0, 14);
}

using SnapshotReader = std::function<Snapshot(dbutil::Transaction&)>;
using ObjectLister = std::function<std::vector<std::string>(dbutil::Transaction&)>;

// Applies the whole set through `engine`, expects the catalogue to match the
// expected schema and every version to be recorded.
inline void ApplyAndCheckCatalogue(DB& engine, const std::ostringstream& log,
                                   dbutil::Transaction& db, Dialect d, const SnapshotReader& read) {
  auto st = engine.CreateAndMigrate();
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\nlog:\n" << log.str();
  EXPECT_EQ(Render(read(db)), Render(ExpectedSnapshot(d)));
  std::vector<std::string> versions;
  for (const auto& name : MigrationFileNames()) versions.push_back(name.substr(0, 14));
  EXPECT_EQ(AllOfColumn(db, "SELECT version FROM schema_migrations ORDER BY version"), versions);
  // The engine applied the files in the order of their versions.
  size_t at = 0;
  for (const auto& name : MigrationFileNames()) {
    size_t found = log.str().find("Applying: " + name, at);
    EXPECT_NE(found, std::string::npos) << name << " not applied in order; log:\n" << log.str();
    if (found != std::string::npos) at = found;
  }
}

// On a migrated database: rolling everything back through `engine` leaves
// nothing of the schema (`objects` lists what is left) and no recorded
// version; applying again builds the same catalogue.
inline void CheckRollbackAllAndApplyAgain(DB& engine, dbutil::Transaction& db,
                                          const SnapshotReader& read, const ObjectLister& objects) {
  const std::string first = Render(read(db));
  for (size_t i = 0; i < MigrationFileNames().size(); ++i) {
    auto st = engine.Rollback();
    ASSERT_TRUE(st.has_value()) << "rollback " << i << ": " << st.error().Message();
  }
  EXPECT_THAT(engine.Rollback(), testutil::IsErr(ErrNoRollback));
  EXPECT_THAT(objects(db), ::testing::IsEmpty());
  EXPECT_THAT(AllOfColumn(db, "SELECT version FROM schema_migrations"), ::testing::IsEmpty());

  auto st = engine.CreateAndMigrate();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Render(read(db)), first);
}

// On a migrated database: each down block of `set`, latest first, removes
// exactly its own objects, and running it a second time changes nothing.
// The second run succeeds everywhere but for PostgreSQL's last migration,
// whose statements that switch row-level security off have no IF EXISTS:
// once its tables are gone it fails, as a whole.
inline void CheckDownBlocksStepByStep(const base::ReadOnlyFS& set, dbutil::Transaction& db,
                                      Dialect d, const SnapshotReader& read,
                                      const ObjectLister& objects) {
  const auto& names = MigrationFileNames();
  for (size_t i = names.size(); i-- > 0;) {
    SCOPED_TRACE("down block of " + names[i]);
    auto section = SectionOf(set, names[i]);
    ASSERT_TRUE(section.has_value());
    auto once = db.Exec(section->Down);
    EXPECT_TRUE(once.has_value()) << once.error().Message();
    const std::string expected = Render(ExpectedSnapshot(d, VersionBefore(i)));
    EXPECT_EQ(Render(read(db)), expected);
    auto again = db.Exec(section->Down);
    if (d == Dialect::kPg && i == names.size() - 1) {
      ASSERT_FALSE(again.has_value());
      EXPECT_THAT(again.error().Message(), ::testing::HasSubstr("does not exist"));
    } else {
      EXPECT_TRUE(again.has_value()) << again.error().Message();
    }
    EXPECT_EQ(Render(read(db)), expected);
  }
  EXPECT_THAT(objects(db), ::testing::IsEmpty());
}

class SchemaProbe {
 public:
  SchemaProbe(dbutil::Transaction& db, Dialect d) : db_(db), d_(d) {}

  Dialect dialect() const { return d_; }
  bool pg() const { return d_ == Dialect::kPg; }

  // A fresh id in the text form of a UUID, distinct within this probe.
  std::string NewId() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++counter_);
    return buf;
  }
  // A fresh text value.
  std::string NewText(const std::string& prefix) {
    return prefix + "-" + std::to_string(++counter_);
  }

  base::Status Try(const std::string& sql) {
    TARNIX_RETURN_IF_ERROR(db_.Exec(sql));
    return {};
  }
  void Exec(const std::string& sql) {
    auto r = db_.Exec(sql);
    EXPECT_TRUE(r.has_value()) << sql << "\n  failed: " << r.error().Message();
  }
  // The first column of the first row; nullopt for NULL or no row.
  std::optional<std::string> Value(const std::string& sql) {
    auto v = db_.QueryRow(sql).Nullable(0);
    if (!v) {
      ADD_FAILURE() << sql << "\n  failed: " << v.error().Message();
      return std::nullopt;
    }
    return *v;
  }
  long Count(const std::string& table, const std::string& where) {
    auto v = Value("SELECT count(*) FROM " + table + " WHERE " + where);
    return v ? std::stol(*v) : -1;
  }
  bool Exists(const std::string& table, const std::string& id) {
    return Count(table, "id = " + Lit(id)) == 1;
  }
  // Expects `sql` to be refused for violation `v`.
  void ExpectRefused(const std::string& sql, Violation v) {
    auto r = db_.Exec(sql);
    if (r) {
      ADD_FAILURE() << sql << "\n  was accepted; expected a " << ViolationName(v) << " refusal";
      return;
    }
    EXPECT_TRUE(IsViolation(r.error(), v, d_))
        << sql << "\n  expected a " << ViolationName(v) << " refusal, got: " << r.error().Message();
  }

  static std::string InsertSql(const std::string& table, const Values& values) {
    std::string cols, vals;
    for (const auto& [c, v] : values) {
      if (!cols.empty()) cols += ", ", vals += ", ";
      cols += c;
      vals += v;
    }
    return "INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")";
  }

  // The parents that MinimalRow refers to: one tenant, user, role and
  // permission. Call once before MinimalRow.
  void CreateParents() {
    tenant_ = NewId();
    Exec(InsertSql("tenants", {{"id", Lit(tenant_)}, {"name", Lit("Tenant")}}));
    user_ = NewId();
    Exec(InsertSql("users", {{"id", Lit(user_)},
                             {"tenant_id", Lit(tenant_)},
                             {"email", Lit(NewText("u") + "@example.com")},
                             {"password_hash", Lit("hash")},
                             {"name", Lit("User")}}));
    role_ = NewId();
    Exec(InsertSql("roles",
                   {{"id", Lit(role_)}, {"tenant_id", Lit(tenant_)}, {"name", Lit("admin")}}));
    permission_ = NewId();
    Exec(InsertSql("permissions", {{"id", Lit(permission_)},
                                   {"name", Lit(NewText("users.read"))},
                                   {"resource", Lit("users")},
                                   {"action", Lit("read")}}));
  }
  const std::string& tenant() const { return tenant_; }
  const std::string& user() const { return user_; }

  // The NOT NULL columns of `t` (the id aside) with fresh values, their
  // references pointing at the parents. A column of `t` named in
  // `overrides`, NOT NULL or not, takes that literal instead; names that are
  // no column of `t` in this dialect are ignored, so one map of references
  // serves every table.
  Values MinimalRow(const TableDef& t, const std::map<std::string, std::string>& overrides = {}) {
    Values v;
    for (const auto& c : t.columns) {
      if (!In(c.only, d_) || c.kind == Kind::kKey) continue;
      const std::string name = c.name;
      if (auto o = overrides.find(name); o != overrides.end()) {
        v.emplace_back(name, o->second);
        continue;
      }
      // A NOT NULL column with a default is left to its default.
      if (!c.notNull || c.dflt) continue;
      std::string lit;
      if (name == "tenant_id")
        lit = Lit(tenant_);
      else if (name == "user_id")
        lit = Lit(user_);
      else if (name == "role_id")
        lit = Lit(role_);
      else if (name == "permission_id")
        lit = Lit(permission_);
      else if (c.kind == Kind::kTime)
        lit = Lit("2030-01-01 00:00:00");
      else
        lit = Lit(NewText(name));
      v.emplace_back(name, lit);
    }
    return v;
  }
  // MinimalRow with a fresh id in front; returns the id through `id`.
  Values MinimalRowWithId(const TableDef& t, std::string* id,
                          const std::map<std::string, std::string>& overrides = {}) {
    *id = NewId();
    Values v = MinimalRow(t, overrides);
    v.insert(v.begin(), {"id", Lit(*id)});
    return v;
  }

  // Whether the timestamp column `col` of row `id` holds the current time:
  // local time of the session in PostgreSQL, UTC text in SQLite.
  bool IsNow(const std::string& table, const std::string& col, const std::string& id) {
    const std::string cond = pg() ? "abs(extract(epoch FROM (" + col + " - LOCALTIMESTAMP))) < 300"
                                  : col +
                                        " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                                        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"
                                        " AND abs(strftime('%s', " +
                                        col + ") - strftime('%s', 'now')) < 300";
    return Count(table, "id = " + Lit(id) + " AND " + cond) == 1;
  }

 private:
  dbutil::Transaction& db_;
  Dialect d_;
  int counter_ = 0;
  std::string tenant_, user_, role_, permission_;
};

inline const TableDef& Table(const std::string& name) {
  for (const auto& t : Schema())
    if (t.name == name) return t;
  throw std::logic_error("no table " + name);
}

// For every table: leaving out any NOT NULL column is refused, and a row of
// only the NOT NULL columns gets every default and NULL everywhere else (in
// PostgreSQL also a generated id).
inline void CheckNotNullAndDefaults(SchemaProbe& p) {
  p.CreateParents();
  for (const auto& t : Schema()) {
    SCOPED_TRACE("table " + std::string(t.name));
    for (const auto& c : t.columns) {
      if (!In(c.only, p.dialect()) || !c.notNull) continue;
      std::string id;
      // Left out, a NOT NULL column without a default is refused; one with
      // a default takes it (checked below).
      if (!c.dflt) {
        Values v = p.MinimalRowWithId(t, &id);
        std::erase_if(v, [&](const auto& kv) { return kv.first == c.name; });
        p.ExpectRefused(SchemaProbe::InsertSql(t.name, v), Violation::kNotNull);
      }
      // An explicit NULL is refused either way.
      p.ExpectRefused(
          SchemaProbe::InsertSql(t.name, p.MinimalRowWithId(t, &id, {{c.name, "NULL"}})),
          Violation::kNotNull);
    }

    // The minimal insert; PostgreSQL draws the id itself.
    std::string id;
    Values v = p.pg() ? p.MinimalRow(t) : p.MinimalRowWithId(t, &id);
    if (p.pg()) {
      // Find the new row by its other values: the parents' rows of the same
      // table were inserted with different ones.
      p.Exec(SchemaProbe::InsertSql(t.name, v));
      std::string where = "TRUE";
      for (const auto& [col, lit] : v) where += " AND " + col + " = " + lit;
      auto got = p.Value("SELECT id::text FROM " + std::string(t.name) + " WHERE " + where);
      ASSERT_TRUE(got.has_value()) << "no generated id";
      EXPECT_EQ(got->size(), 36u) << *got;
      id = *got;
    } else {
      p.Exec(SchemaProbe::InsertSql(t.name, v));
    }

    for (const auto& c : t.columns) {
      if (!In(c.only, p.dialect()) || (c.notNull && !c.dflt) || c.kind == Kind::kKey) continue;
      SCOPED_TRACE("column " + std::string(c.name));
      const std::string table = t.name;
      const std::string where = "id = " + Lit(id);
      if (!c.dflt) {
        EXPECT_EQ(p.Count(table, where + " AND " + c.name + " IS NULL"), 1) << "expected NULL";
      } else if (c.kind == Kind::kTime) {
        EXPECT_TRUE(p.IsNow(table, c.name, id)) << "expected the current time";
      } else if (c.kind == Kind::kBool) {
        // Booleans read back as t/f (PostgreSQL) or 1/0 (SQLite).
        const bool want = std::string(c.dflt) == "TRUE";
        auto got = p.Value("SELECT " + std::string(c.name) + " FROM " + table + " WHERE " + where);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want ? (p.pg() ? "t" : "1") : (p.pg() ? "f" : "0"));
      } else {
        std::string want = c.dflt;
        if (want.front() == '\'') want = want.substr(1, want.size() - 2);
        auto got = p.Value("SELECT " + std::string(c.name) + " FROM " + table + " WHERE " + where);
        EXPECT_EQ(got, want);
      }
    }
  }
}

// The UNIQUE rules of every table family, with the cases that must pass.
inline void CheckUniqueness(SchemaProbe& p) {
  p.CreateParents();
  auto insert = [&](const std::string& table, const std::map<std::string, std::string>& o) {
    std::string id;
    return SchemaProbe::InsertSql(table, p.MinimalRowWithId(Table(table), &id, o));
  };
  const std::string otherTenant = p.NewId();
  p.Exec(SchemaProbe::InsertSql("tenants", {{"id", Lit(otherTenant)}, {"name", Lit("Other")}}));

  // Tenants: subdomains are unique, missing ones are not compared, custom
  // domains may repeat.
  p.Exec(insert("tenants", {{"subdomain", "'acme'"}, {"custom_domain", "'auth.example.com'"}}));
  p.ExpectRefused(insert("tenants", {{"subdomain", "'acme'"}}), Violation::kUnique);
  p.Exec(insert("tenants", {{"subdomain", "'ACME'"}, {"custom_domain", "'auth.example.com'"}}));
  p.Exec(insert("tenants", {}));
  p.Exec(insert("tenants", {}));

  // Users: an e-mail address once per tenant, compared exactly.
  p.Exec(insert("users", {{"email", "'ann@example.com'"}}));
  p.ExpectRefused(insert("users", {{"email", "'ann@example.com'"}}), Violation::kUnique);
  p.Exec(insert("users", {{"email", "'Ann@example.com'"}}));
  p.Exec(insert("users", {{"email", "'ann@example.com'"}, {"tenant_id", Lit(otherTenant)}}));

  // Roles: a name once per tenant; permissions: a name once in the database.
  p.Exec(insert("roles", {{"name", "'editor'"}}));
  p.ExpectRefused(insert("roles", {{"name", "'editor'"}}), Violation::kUnique);
  p.Exec(insert("roles", {{"name", "'Editor'"}}));
  p.Exec(insert("roles", {{"name", "'editor'"}, {"tenant_id", Lit(otherTenant)}}));
  p.Exec(insert("permissions", {{"name", "'invoices.write'"}}));
  p.ExpectRefused(insert("permissions", {{"name", "'invoices.write'"}}), Violation::kUnique);

  // A grant and an assignment once each; an ended assignment still counts.
  p.Exec(insert("role_permissions", {}));
  p.ExpectRefused(insert("role_permissions", {}), Violation::kUnique);
  p.Exec(insert("user_roles", {{"expired_at", "'2000-01-01 00:00:00'"}}));
  p.ExpectRefused(insert("user_roles", {}), Violation::kUnique);

  // Sessions and tokens: unique per table, not across tables;
  // previous_token_hash may repeat and name a token that is gone.
  p.Exec(insert("sessions", {{"session_token", "'s1'"}}));
  p.ExpectRefused(insert("sessions", {{"session_token", "'s1'"}}), Violation::kUnique);
  p.Exec(insert("sessions", {}));
  p.Exec(insert("refresh_tokens", {{"token_hash", "'h1'"}, {"previous_token_hash", "'gone'"}}));
  p.ExpectRefused(insert("refresh_tokens", {{"token_hash", "'h1'"}}), Violation::kUnique);
  p.Exec(insert("refresh_tokens", {{"previous_token_hash", "'gone'"}}));
  p.Exec(insert("password_reset_tokens", {{"token_hash", "'h1'"}}));
  p.ExpectRefused(insert("password_reset_tokens", {{"token_hash", "'h1'"}}), Violation::kUnique);

  // Verifications: a token hash once; one user may hold several tokens for
  // the same address.
  p.Exec(
      insert("email_verification_tokens", {{"token_hash", "'v1'"}, {"email", "'a@example.com'"}}));
  p.ExpectRefused(insert("email_verification_tokens", {{"token_hash", "'v1'"}}),
                  Violation::kUnique);
  p.Exec(insert("email_verification_tokens", {{"email", "'a@example.com'"}}));

  // Two-factor: one setting per user; backup-code hashes may repeat.
  p.Exec(insert("two_factor_auth", {}));
  p.ExpectRefused(insert("two_factor_auth", {}), Violation::kUnique);
  p.ExpectRefused(insert("two_factor_auth", {{"tenant_id", Lit(otherTenant)}}), Violation::kUnique);
  p.Exec(insert("two_factor_backup_codes", {{"code_hash", "'c1'"}}));
  p.Exec(insert("two_factor_backup_codes", {{"code_hash", "'c1'"}}));

  // Failed logins, audit entries and security events have no uniqueness
  // besides the key.
  for (const char* t : {"failed_login_attempts", "audit_logs", "security_events"}) {
    p.Exec(insert(t, {{"ip_address", "'10.0.0.1'"}, {"email", "'x@example.com'"}}));
    p.Exec(insert(t, {{"ip_address", "'10.0.0.1'"}, {"email", "'x@example.com'"}}));
    EXPECT_EQ(p.Count(t, "ip_address = '10.0.0.1'"), 2) << t;
  }
}

// A graph of rows of one tenant and one user in every table.
struct TenantGraph {
  std::string tenant, user, role, permission;
  std::map<std::string, std::string> rows;  // table -> id of its row
};

inline TenantGraph BuildTenantGraph(SchemaProbe& p) {
  TenantGraph g;
  g.tenant = p.NewId();
  g.user = p.NewId();
  g.role = p.NewId();
  g.permission = p.NewId();
  p.Exec(SchemaProbe::InsertSql("tenants", {{"id", Lit(g.tenant)}, {"name", Lit("Doomed")}}));
  const std::map<std::string, std::string> refs = {{"tenant_id", Lit(g.tenant)},
                                                   {"user_id", Lit(g.user)},
                                                   {"role_id", Lit(g.role)},
                                                   {"permission_id", Lit(g.permission)}};
  for (const auto& t : Schema()) {
    if (std::string(t.name) == "tenants") continue;
    Values v = p.MinimalRow(t, refs);
    std::string id = std::string(t.name) == "users"         ? g.user
                     : std::string(t.name) == "roles"       ? g.role
                     : std::string(t.name) == "permissions" ? g.permission
                                                            : p.NewId();
    v.insert(v.begin(), {"id", Lit(id)});
    p.Exec(SchemaProbe::InsertSql(t.name, v));
    g.rows[t.name] = id;
  }
  return g;
}

// References: a row naming a missing tenant, user, role or permission is
// refused (failed_login_attempts excepted); deleting a user removes its rows
// and empties user_id of its audit entries and security events; deleting a
// role or a permission removes its grants and assignments; deleting a tenant
// removes everything of the tenant but its failed-login rows.
inline void CheckReferences(SchemaProbe& p) {
  p.CreateParents();
  const std::string missing = p.NewId();
  for (const auto& t : Schema()) {
    for (const auto& fk : t.foreignKeys) {
      if (!In(fk.only, p.dialect())) continue;
      SCOPED_TRACE(std::string(t.name) + "." + fk.column);
      std::string id;
      Values v = p.MinimalRowWithId(t, &id, {{fk.column, Lit(missing)}});
      p.ExpectRefused(SchemaProbe::InsertSql(t.name, v), Violation::kForeignKey);
    }
  }
  {
    std::string id;
    p.Exec(SchemaProbe::InsertSql(
        "failed_login_attempts",
        p.MinimalRowWithId(Table("failed_login_attempts"), &id, {{"tenant_id", Lit(missing)}})));
    EXPECT_TRUE(p.Exists("failed_login_attempts", id)) << "a failed login of an unknown tenant";
  }

  // Deleting the user.
  TenantGraph g = BuildTenantGraph(p);
  p.Exec("DELETE FROM users WHERE id = " + Lit(g.user));
  for (const auto& t : Schema()) {
    if (!g.rows.count(t.name)) continue;
    SCOPED_TRACE("after deleting the user: " + std::string(t.name));
    const std::string& id = g.rows[t.name];
    const ForeignKeyDef* userFk = nullptr;
    for (const auto& fk : t.foreignKeys)
      if (std::string(fk.column) == "user_id") userFk = &fk;
    if (std::string(t.name) == "users") {
      EXPECT_FALSE(p.Exists("users", id));
    } else if (userFk && std::string(userFk->onDelete) == "CASCADE") {
      EXPECT_FALSE(p.Exists(t.name, id)) << "should go with its user";
    } else if (userFk) {
      EXPECT_EQ(p.Count(t.name, "id = " + Lit(id) + " AND user_id IS NULL"), 1)
          << "should stay with user_id NULL";
    } else {
      EXPECT_TRUE(p.Exists(t.name, id)) << "has no reference to the user";
    }
  }

  // Deleting a role takes its grants and assignments; a permission its grants.
  {
    TenantGraph h = BuildTenantGraph(p);
    p.Exec("DELETE FROM roles WHERE id = " + Lit(h.role));
    EXPECT_FALSE(p.Exists("role_permissions", h.rows["role_permissions"]));
    EXPECT_FALSE(p.Exists("user_roles", h.rows["user_roles"]));
    EXPECT_TRUE(p.Exists("users", h.user));
    TenantGraph k = BuildTenantGraph(p);
    p.Exec("DELETE FROM permissions WHERE id = " + Lit(k.permission));
    EXPECT_FALSE(p.Exists("role_permissions", k.rows["role_permissions"]));
    EXPECT_TRUE(p.Exists("roles", k.role));
  }

  // Deleting the tenant.
  TenantGraph t2 = BuildTenantGraph(p);
  p.Exec("DELETE FROM tenants WHERE id = " + Lit(t2.tenant));
  for (const auto& [table, id] : t2.rows) {
    SCOPED_TRACE("after deleting the tenant: " + table);
    const bool stays = table == "permissions" || table == "failed_login_attempts";
    EXPECT_EQ(p.Exists(table, id), stays);
  }
  EXPECT_TRUE(p.Exists("tenants", p.tenant())) << "another tenant was deleted";
  EXPECT_TRUE(p.Exists("users", p.user())) << "another tenant's user was deleted";
}

}  // namespace tarnix::schematest
