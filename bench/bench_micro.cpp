// Micro-benchmarks of the text work a run does before it touches a
// database: parsing migration files, reading env files and rewriting
// PostgreSQL URLs into libpq connection URLs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/migrate/env_file.h"
#include "db/migrations.h"
#include "pkg/base/fs.h"
#include "pkg/base/url.h"
#include "pkg/driver/postgres/internal.h"
#include "pkg/driver/postgres/postgres.h"
#include "pkg/tarnix/parser.h"

namespace {

using namespace tarnix;

// A migration of `tables` tables, each with a comment, an index and a
// grant, in one up block, and their drops in the down block: about 420
// bytes per table.
std::string largeMigration(int tables) {
  std::string up = "-- migrate:up\n";
  std::string down = "-- migrate:down\n";
  for (int i = 0; i < tables; ++i) {
    const std::string t = "bench_table_" + std::to_string(i);
    up += "-- " + t + ": one row per thing, with the usual columns.\n";
    up += "CREATE TABLE IF NOT EXISTS " + t +
          " (\n    id uuid PRIMARY KEY DEFAULT gen_random_uuid (),\n"
          "    tenant_id uuid NOT NULL,\n    name text NOT NULL DEFAULT '',\n"
          "    created_at timestamptz NOT NULL DEFAULT now()\n);\n";
    up += "CREATE INDEX IF NOT EXISTS idx_" + t + "_tenant ON " + t + " (tenant_id);\n";
    up += "COMMENT ON TABLE " + t + " IS 'generated -- migrate:up is only text here';\n\n";
    down += "DROP TABLE IF EXISTS " + t + ";\n";
  }
  return up + "\n" + down;
}

void parseOrFail(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto parsed = parseMigrationContents(text);
    if (!parsed) {
      state.SkipWithError(parsed.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}

// One large file (the argument is the number of tables).
void BM_ParseLargeMigration(benchmark::State& state) {
  parseOrFail(state, largeMigration(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseLargeMigration)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// Each embedded PostgreSQL migration in turn, as a run parses them.
void BM_ParseEmbeddedSet(benchmark::State& state) {
  auto fs = db::MigrationsPG();
  std::vector<std::string> files;
  size_t bytes = 0;
  auto entries = fs->ReadDir(".");
  if (!entries) {
    state.SkipWithError(entries.error().Message().c_str());
    return;
  }
  for (const base::DirEntry& e : *entries) {
    files.push_back(*fs->ReadFile(e.name));
    bytes += files.back().size();
  }
  for (auto _ : state) {
    for (const std::string& f : files) {
      auto parsed = parseMigrationContents(f);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseEmbeddedSet)->Unit(benchmark::kMicrosecond);

// A typical env file, read again and again; its variables are exported on
// the first read, so later reads measure the reading alone.
void BM_LoadEnvFile(benchmark::State& state) {
  char path[] = "/tmp/tarnix-bench-envXXXXXX";
  base::UniqueFd fd(mkstemp(path));
  if (fd.get() < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  std::string text =
      "# Production database of the authentication service\n"
      "DATABASE_URL=\"postgres://app:s3cret@db.internal:5432/auth?sslmode=require\"\n"
      "TARNIX_MIGRATIONS_DIR=./db/pg/migrations\n"
      "TARNIX_SCHEMA_FILE='./db/pg/schema.sql'\n\n";
  for (int i = 0; i < static_cast<int>(state.range(0)); ++i) {
    text += "# setting " + std::to_string(i) + "\n  TARNIX_BENCH_VAR_" + std::to_string(i) +
            " = value-" + std::to_string(i) + "  \n";
  }
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("write failed");
  }
  fd.Close();
  for (auto _ : state) {
    auto config = cli::loadEnvFile(path);
    benchmark::DoNotOptimize(config);
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadEnvFile)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

const std::vector<std::string>& sampleUrls() {
  static const std::vector<std::string> urls = {
      "postgres://app:s3cret@localhost:5432/auth?sslmode=disable",
      "postgresql://app@/auth?socket=/var/run/postgresql&search_path=auth,public",
      "postgres://db.internal/auth?sslmode=require&connect_timeout=5&application_name=migrate",
      "redshift://admin:pw@cluster.example.com/dev",
  };
  return urls;
}

// Turning an already parsed URL into its connection target.
void BM_ConnectionString(benchmark::State& state) {
  const std::string& text = sampleUrls()[state.range(0)];
  base::Url u = *base::ParseUrl(text);
  const postgres::Environment env;
  for (auto _ : state) benchmark::DoNotOptimize(postgres::NewTarget(u, env));
  state.SetLabel(base::MaskUrlText(text));
}
BENCHMARK(BM_ConnectionString)->DenseRange(0, 3);

// Parsing the URL text and turning it into its target, as each driver does
// once.
void BM_ParseAndRewriteUrl(benchmark::State& state) {
  const std::string& text = sampleUrls()[state.range(0)];
  const postgres::Environment env;
  for (auto _ : state) {
    auto u = base::ParseUrl(text);
    benchmark::DoNotOptimize(postgres::NewTarget(*u, env));
  }
  state.SetLabel(base::MaskUrlText(text));
}
BENCHMARK(BM_ParseAndRewriteUrl)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
