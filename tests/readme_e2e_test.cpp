// Keeps README.md true: every command it shows is run here against the built
// binary, in a fresh folder, in the order the README shows them.
//
// The README marks its fenced blocks by their info string:
//   ```sh setup      the setup and test commands; they install packages and
//                    build, so they are only checked to exist, not run
//   ```sh            commands that need no server, one per line
//   ```sh pg         commands that need the PostgreSQL test server
//   ```text output   the expected standard output of the last command of
//                    the block before it (timings normalised)
//   ```dotenv NAME   an env file, written as NAME before the commands run
// Commands are split into words and run with an argument vector, never
// through a shell; `./build/migrate`, `build`, `cmake` and `/usr/local` stand
// for the binary, the build folder, the CMake that configured it and a
// temporary install prefix.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"
#include "tests/e2e_util.h"

namespace tarnix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;

struct Fence {
  int line = 0;                   // 1-based line of the opening fence
  std::string lang;               // first word of the info string
  std::vector<std::string> tags;  // the other words
  std::string body;
};

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<Fence> ParseFences(const std::string& markdown) {
  std::vector<Fence> fences;
  std::istringstream in(markdown);
  std::string line;
  int lineNo = 0;
  Fence* open = nullptr;
  while (std::getline(in, line)) {
    ++lineNo;
    if (open == nullptr) {
      if (line.starts_with("```")) {
        std::vector<std::string> words = Words(line.substr(3));
        Fence f;
        f.line = lineNo;
        if (!words.empty()) {
          f.lang = words[0];
          f.tags.assign(words.begin() + 1, words.end());
        }
        fences.push_back(f);
        open = &fences.back();
      }
    } else if (line == "```") {
      open = nullptr;
    } else {
      open->body += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << "README.md: unclosed fence";
  return fences;
}

std::vector<Fence> ReadmeFences() {
  return ParseFences(ReadFile(e2e::SourceTree() + "/README.md"));
}

std::string Tag(const Fence& f) { return f.tags.empty() ? "" : f.tags[0]; }
bool IsCommands(const Fence& f, const std::string& tag) { return f.lang == "sh" && Tag(f) == tag; }

// The command lines of a block: blank lines and comments left out.
std::vector<std::string> CommandLines(const Fence& f) {
  std::vector<std::string> lines;
  std::istringstream in(f.body);
  for (std::string line; std::getline(in, line);) {
    if (Words(line).empty() || line.starts_with("#")) continue;
    lines.push_back(line);
  }
  return lines;
}

// What the README's words stand for when the test runs them.
struct Context {
  std::string binary = testutil::MigrateBinary();
  std::string buildDir = TARNIX_BUILD_DIR;
  std::string cmake = TARNIX_CMAKE_COMMAND;
  std::string prefix;
};

// Turns a README command line into an argument vector, or fails the test
// when the line uses shell syntax or a program the test does not know.
std::vector<std::string> ToArgv(const std::string& line, const Context& ctx) {
  if (line.find_first_of("|&;<>$`\\\"'*?()") != std::string::npos) {
    ADD_FAILURE() << "README command uses shell syntax the test cannot run: " << line;
    return {};
  }
  std::vector<std::string> argv = Words(line);
  if (argv[0] == "./build/migrate" || argv[0] == "migrate") {
    argv[0] = ctx.binary;
  } else if (argv[0] == "cmake") {
    argv[0] = ctx.cmake;
  } else {
    ADD_FAILURE() << "README command runs a program the test does not know: " << line;
    return {};
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "build") argv[i] = ctx.buildDir;
    if (argv[i] == "/usr/local") argv[i] = ctx.prefix;
  }
  return argv;
}

// The environment of every command: no database from the caller's shell.
const std::vector<std::string> kEnv = {"DATABASE_URL=", "TARNIX_PG_DUMP_RESTRICT_KEY="};

// Writes the README's env files into `dir`, with `databaseUrl` in place of
// their DATABASE_URL when it is not empty. Returns the TARNIX_SCHEMA_FILE
// values they name.
std::vector<std::string> WriteEnvFiles(const std::vector<Fence>& fences, const TempDir& dir,
                                       const std::string& databaseUrl) {
  std::vector<std::string> schemaFiles;
  for (const Fence& f : fences) {
    if (f.lang != "dotenv") continue;
    std::string content;
    std::istringstream in(f.body);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("DATABASE_URL=") && !databaseUrl.empty())
        line = "DATABASE_URL=" + databaseUrl;
      if (line.starts_with("TARNIX_SCHEMA_FILE=")) schemaFiles.push_back(line.substr(19));
      content += line + "\n";
    }
    dir.Write(Tag(f), content);
  }
  return schemaFiles;
}

// Runs, in document order, every command of the blocks tagged `tag`, in
// `dir`; each must succeed, and an output block after a command block must
// match the stdout of that block's last command. Returns every output seen,
// for checks across the whole run.
std::string RunBlocks(const std::vector<Fence>& fences, const std::string& tag, const TempDir& dir,
                      const Context& ctx) {
  std::string seen;
  for (size_t i = 0; i < fences.size(); ++i) {
    if (!IsCommands(fences[i], tag)) continue;
    RunResult last;
    for (const std::string& line : CommandLines(fences[i])) {
      std::vector<std::string> argv = ToArgv(line, ctx);
      if (argv.empty()) return seen;
      last = RunProgram(argv, dir.path(), kEnv);
      seen += last.out + last.err;
      EXPECT_EQ(last.status, 0) << "README line " << fences[i].line << ": " << line << "\nstdout:\n"
                                << last.out << "\nstderr:\n"
                                << last.err;
    }
    if (i + 1 < fences.size() && fences[i + 1].lang == "text" && Tag(fences[i + 1]) == "output") {
      EXPECT_EQ("\n" + fences[i + 1].body, e2e::NormalizeDurations(last.out, "1.2ms"))
          << "README line " << fences[i + 1].line
          << ": the output shown is not what the command prints";
    }
  }
  return seen;
}

TEST(ReadmeTest, EveryBlockIsOfAKindThisTestHandles) {
  std::vector<Fence> fences = ReadmeFences();
  ASSERT_FALSE(fences.empty());
  for (const Fence& f : fences) {
    bool known = (f.lang == "sh" && f.tags.size() <= 1 &&
                  (Tag(f) == "" || Tag(f) == "setup" || Tag(f) == "pg")) ||
                 (f.lang == "text" && f.tags == std::vector<std::string>{"output"}) ||
                 (f.lang == "dotenv" && f.tags.size() == 1);
    EXPECT_TRUE(known) << "README line " << f.line << ": block \"```" << f.lang
                       << (f.tags.empty() ? "" : " " + Tag(f)) << "\" is neither run nor checked";
  }
}

// The README opens with the two commands a new machine needs; they install
// and build, so they are checked here and exercised by CI itself.
TEST(ReadmeTest, StartsWithTheSetupAndTestCommands) {
  std::vector<Fence> fences = ReadmeFences();
  ASSERT_GE(fences.size(), 2u);
  const std::vector<std::string> expected = {"scripts/setup.sh", "scripts/test.sh"};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(IsCommands(fences[i], "setup")) << "README line " << fences[i].line;
    EXPECT_EQ(CommandLines(fences[i]), std::vector<std::string>{expected[i]});
    EXPECT_EQ(::access((e2e::SourceTree() + "/" + expected[i]).c_str(), X_OK), 0)
        << expected[i] << " is not executable";
  }
  for (size_t i = 2; i < fences.size(); ++i) {
    EXPECT_FALSE(IsCommands(fences[i], "setup")) << "README line " << fences[i].line;
  }

  // CI runs exactly the second command.
  std::string ci = e2e::SourceTree() + "/.ci/run";
  EXPECT_EQ(::access(ci.c_str(), X_OK), 0) << ".ci/run is not executable";
  std::vector<std::string> ciCommands;
  std::istringstream in(ReadFile(ci));
  for (std::string line; std::getline(in, line);) {
    if (!Words(line).empty() && !line.starts_with("#")) ciCommands.push_back(line);
  }
  ASSERT_FALSE(ciCommands.empty());
  EXPECT_EQ(ciCommands.back(), expected[1]);
}

TEST(ReadmeTest, CommandsWithoutServerRunAsShown) {
  std::vector<Fence> fences = ReadmeFences();
  TempDir dir;
  Context ctx;
  ctx.prefix = dir.Join("prefix");
  WriteEnvFiles(fences, dir, "");
  RunBlocks(fences, "", dir, ctx);

  // The default database was created where the README says.
  EXPECT_TRUE(std::filesystem::exists(dir.Join("db/sqlite/test.db")));
  // -new without env files writes into the SQLite migrations folder.
  bool created = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("db/sqlite/migrations"), ec)) {
    created = created || e.path().filename().string().ends_with("_add_widgets.sql");
  }
  EXPECT_TRUE(created) << "no db/sqlite/migrations/*_add_widgets.sql";
}

TEST(ReadmeTest, PostgresCommandsRunAsShown) {
  TARNIX_REQUIRE_PG_OR_SKIP(server);
  std::vector<Fence> fences = ReadmeFences();
  TempDir dir;
  Context ctx;
  ctx.prefix = dir.Join("prefix");
  // The README's example database does not exist yet: the first run
  // creates it.
  testutil::MissingPgDatabase db(server);
  std::vector<std::string> schemaFiles = WriteEnvFiles(fences, dir, db.Url());
  std::string seen = RunBlocks(fences, "pg", dir, ctx);

  if (!server.password.empty()) {
    EXPECT_THAT(seen, Not(HasSubstr(server.password)));
  }
  EXPECT_THAT(seen, HasSubstr("Creating: " + db.name()));
  for (const std::string& f : schemaFiles) {
    EXPECT_THAT(dir.Read(f), StartsWith("CREATE TABLE ")) << f;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Join("db/schema.sql")));
}

// The scripts must at least parse, and the package check must tell
// installed packages from missing ones: a fresh machine depends on it.
TEST(ScriptsTest, ParseAndFindMissingPackages) {
  for (const char* script : {"scripts/lib.sh", "scripts/setup.sh", "scripts/test.sh",
                             "scripts/package.sh", "scripts/topology.sh", "scripts/ha_cluster.sh",
                             "scripts/patroni_cluster.sh", ".ci/run"}) {
    RunResult r = RunProgram({"bash", "-n", e2e::SourceTree() + "/" + script}, e2e::SourceTree());
    EXPECT_EQ(r.status, 0) << script << ": " << r.err;
  }
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) {
    GTEST_SKIP() << "not a Debian system";
  }
  // cmake is installed (it configured this build); the other name exists
  // nowhere.
  RunResult r = RunProgram({"bash", "-c", "source scripts/lib.sh && missing_packages \"$@\"",
                            "bash", "cmake", "tarnix-no-such-package"},
                           e2e::SourceTree());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tarnix-no-such-package\n");
}

// scripts/setup.sh builds and runs the binary only: it installs no server and
// no test library, and the tree configures without the tests (so without
// GoogleTest).
TEST(ScriptsTest, SetupNeedsOnlyWhatTheBinaryNeeds) {
  auto packages = [](const std::string& list) {
    RunResult r =
        RunProgram({"bash", "-c", "source scripts/lib.sh && printf '%s\\n' \"${" + list + "[@]}\""},
                   e2e::SourceTree());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  // One name per line, each with a line feed before it.
  const std::string setup = "\n" + packages("TARNIX_BUILD_PACKAGES");
  const std::string tests = "\n" + packages("TARNIX_TEST_PACKAGES");
  for (const char* needed : {"cmake", "ninja-build", "libpq-dev", "libsqlite3-dev", "libre2-dev"}) {
    EXPECT_THAT(setup, HasSubstr(std::string("\n") + needed + "\n")) << needed;
  }
  for (const char* extra : {"postgresql", "pgbouncer", "libgtest-dev", "libgmock-dev",
                            "libbenchmark-dev", "dpkg-dev"}) {
    EXPECT_THAT(setup, Not(HasSubstr(std::string("\n") + extra + "\n"))) << extra;
    EXPECT_THAT(tests, HasSubstr(std::string("\n") + extra + "\n")) << extra;
  }

  TempDir build;
  RunResult configured = RunProgram({TARNIX_CMAKE_COMMAND, "-S", e2e::SourceTree(), "-B",
                                     build.path(), "-G", "Ninja", "-DTARNIX_BUILD_TESTS=OFF"},
                                    build.path());
  EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
  EXPECT_THAT(ReadFile(build.Join("CMakeCache.txt")), Not(HasSubstr("GTest_DIR:PATH=/")));
}

TEST(InstallTest, InstallsBinaryAndManualPage) {
  TempDir prefix;
  RunResult r =
      RunProgram({TARNIX_CMAKE_COMMAND, "--install", TARNIX_BUILD_DIR, "--prefix", prefix.path()},
                 prefix.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string bin = prefix.Join("bin/migrate");
  EXPECT_EQ(::access(bin.c_str(), X_OK), 0) << bin;

  // The manual page and the changelog gzipped, without gzip's name and
  // time stamp (the same sources give the same bytes), the copyright as it is.
  std::string man = prefix.Join("share/man/man1/migrate.1.gz");
  ASSERT_TRUE(std::filesystem::exists(man)) << man;
  RunResult page = RunProgram({"gzip", "-dc", man}, prefix.path());
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, ReadFile(e2e::SourceTree() + "/docs/migrate.1"));
  // The header's flags (no FNAME bit) and its four bytes of time stamp.
  const std::string gz = ReadFile(man);
  ASSERT_GE(gz.size(), 8u);
  EXPECT_EQ(gz[3] & 0x08, 0) << "gzip kept the file name";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "gzip kept the time stamp";
  RunResult changelog =
      RunProgram({"gzip", "-dc", prefix.Join("share/doc/tarnix/changelog.gz")}, prefix.path());
  EXPECT_EQ(changelog.status, 0) << changelog.err;
  EXPECT_THAT(changelog.out, StartsWith("tarnix ("));
  EXPECT_EQ(ReadFile(prefix.Join("share/doc/tarnix/copyright")),
            ReadFile(e2e::SourceTree() + "/docs/copyright"));

  // The installed bash completion offers the flags, and env files after
  // -env, the names before the last comma kept.
  std::string completion = prefix.Join("share/bash-completion/completions/migrate");
  ASSERT_TRUE(std::filesystem::exists(completion)) << completion;
  prefix.Write("work/a.env", "");
  prefix.Write("work/b.env", "");
  struct Case {
    std::vector<std::string> words;  // the command line, the word being completed last
    std::string want;                // the candidates, one per line
  };
  for (const Case& c : std::vector<Case>{
           {{"migrate", "-st"}, "-status\n"},
           {{"migrate", "--vers"}, "--version\n"},
           {{"migrate", "-d"}, "-da\n-down\n-dry-run\n"},
           {{"migrate", "-down", "-"},
            "-accept\n-await\n-baseline\n-canary\n-da\n-down\n-dry-run\n-env\n-force\n-format\n"
            "-help\n-jobs\n"
            "-lint\n-mark-applied\n-mark-pending\n-max-failures\n-new\n-reason\n-redo\n-shard\n"
            "-status\n-to\n-verify\n-version\n"},
           {{"migrate", "-env", "b"}, "b.env\n"},
           {{"migrate", "--env", "a.env,"}, "a.env,a.env\na.env,b.env\n"},
           {{"migrate", "-new", ""}, ""},
       }) {
    std::vector<std::string> argv = {
        "bash", "-c",
        "source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && _migrate && "
        "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
        completion};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    RunResult run = RunProgram(argv, prefix.Join("work"));
    EXPECT_EQ(run.status, 0) << run.err;
    // bash sorts the candidates it shows; the file names come unsorted.
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line;
    EXPECT_EQ(sorted, c.want) << c.words.back();
  }
}

}  // namespace
}  // namespace tarnix
