#include "cmd/migrate/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnix::cli {
namespace {

using ::testing::ElementsAre;

struct ParseCase {
  std::string label;
  std::vector<std::string> args;
  Flags want;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseFlagsOk : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFlagsOk, Parses) {
  const ParseCase& c = GetParam();
  ParseResult r = ParseFlags(c.args);
  ASSERT_FALSE(r.exitStatus.has_value()) << r.message;
  EXPECT_EQ(r.flags.downFlag, c.want.downFlag);
  EXPECT_EQ(r.flags.downAllFlag, c.want.downAllFlag);
  EXPECT_EQ(r.flags.envFiles, c.want.envFiles);
  EXPECT_EQ(r.flags.newMigration, c.want.newMigration);
  EXPECT_EQ(r.flags.jobs, c.want.jobs);
  EXPECT_EQ(r.flags.statusFlag, c.want.statusFlag);
  EXPECT_EQ(r.flags.versionFlag, c.want.versionFlag);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseFlagsOk,
    ::testing::Values(
        ParseCase{"none", {}, {}}, ParseCase{"bool_alone", {"-down"}, {.downFlag = true}},
        ParseCase{"two_dashes", {"--da"}, {.downAllFlag = true}},
        ParseCase{"both_bools", {"-down", "-da"}, {.downFlag = true, .downAllFlag = true}},
        ParseCase{"bool_eq_false", {"-down=false"}, {}}, ParseCase{"bool_eq_0", {"-down=0"}, {}},
        ParseCase{"bool_eq_t", {"-down=t"}, {.downFlag = true}},
        ParseCase{"bool_eq_TRUE", {"--down=TRUE"}, {.downFlag = true}},
        ParseCase{"bool_eq_True", {"-da=True"}, {.downAllFlag = true}},
        ParseCase{"bool_eq_F", {"-da=F"}, {}},
        // A separate "false" is not the flag's value but the first non-flag.
        ParseCase{"bool_separate_value", {"-down", "false", "-da"}, {.downFlag = true}},
        ParseCase{"text_next_arg", {"-env", ".env-pg"}, {.envFiles = ".env-pg"}},
        ParseCase{"text_eq", {"--env=a,b"}, {.envFiles = "a,b"}},
        ParseCase{"text_eq_empty", {"-env="}, {}},
        ParseCase{"text_value_with_eq", {"-new=a=b"}, {.newMigration = "a=b"}},
        ParseCase{"text_value_dash", {"-new", "-down"}, {.newMigration = "-down"}},
        ParseCase{
            "last_wins", {"-new", "a", "-new=b", "-down", "-down=false"}, {.newMigration = "b"}},
        ParseCase{"stop_at_word", {"word", "-down"}, {}},
        ParseCase{"stop_at_lone_dash", {"-", "-down"}, {}},
        ParseCase{"stop_after_double_dash", {"-da", "--", "-down"}, {.downAllFlag = true}},
        ParseCase{"ignores_after_stop", {"-new", "x", "word", "-nope"}, {.newMigration = "x"}},
        ParseCase{"jobs_next_arg", {"-jobs", "8", "-da"}, {.downAllFlag = true, .jobs = 8}},
        ParseCase{"jobs_eq", {"--jobs=1"}, {.jobs = 1}},
        ParseCase{
            "status_with_env", {"--status", "-env", "a"}, {.envFiles = "a", .statusFlag = true}},
        ParseCase{"status_with_rollback_off", {"-status", "-down=false"}, {.statusFlag = true}},
        ParseCase{"version", {"-version"}, {.versionFlag = true}},
        // -version wins, so the combination -status refuses is no error.
        ParseCase{"version_wins",
                  {"-status", "-da", "--version"},
                  {.downAllFlag = true, .statusFlag = true, .versionFlag = true}}),
    [](const auto& info) { return info.param.label; });

struct FailCase {
  std::string label;
  std::vector<std::string> args;
  std::string line;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class ParseFlagsFail : public ::testing::TestWithParam<FailCase> {};

const std::string kStatusConflict = "-status cannot be combined with -down, -da or -new";

TEST_P(ParseFlagsFail, PrintsErrorAndUsageWithStatus2) {
  const FailCase& c = GetParam();
  ParseResult r = ParseFlags(c.args);
  ASSERT_TRUE(r.exitStatus.has_value());
  EXPECT_EQ(*r.exitStatus, 2);
  EXPECT_EQ(r.message, c.line + "\n" + Usage());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseFlagsFail,
    ::testing::Values(
        FailCase{"undefined", {"-x"}, "flag provided but not defined: -x"},
        FailCase{"undefined_with_value", {"--nope=1"}, "flag provided but not defined: -nope"},
        FailCase{"undefined_after_good", {"-down", "-x"}, "flag provided but not defined: -x"},
        FailCase{"text_missing_value", {"-env"}, "flag needs an argument: -env"},
        FailCase{"text_missing_value_2", {"-down", "--new"}, "flag needs an argument: -new"},
        FailCase{"bad_bool", {"-down=x"}, "invalid boolean value \"x\" for -down: parse error"},
        FailCase{"bad_bool_yes", {"-da=yes"}, "invalid boolean value \"yes\" for -da: parse error"},
        FailCase{"bad_bool_empty", {"-da="}, "invalid boolean value \"\" for -da: parse error"},
        FailCase{"three_dashes", {"---down"}, "bad flag syntax: ---down"},
        FailCase{"no_name", {"-=x"}, "bad flag syntax: -=x"},
        FailCase{"jobs_missing_value", {"-jobs"}, "flag needs an argument: -jobs"},
        FailCase{
            "jobs_word", {"-jobs", "many"}, "invalid value \"many\" for flag -jobs: parse error"},
        FailCase{"jobs_trailing", {"-jobs=4x"}, "invalid value \"4x\" for flag -jobs: parse error"},
        FailCase{"jobs_empty", {"-jobs="}, "invalid value \"\" for flag -jobs: parse error"},
        FailCase{"jobs_zero", {"-jobs=0"}, "invalid value \"0\" for flag -jobs: must be 1 or more"},
        FailCase{"jobs_negative",
                 {"-jobs", "-2"},
                 "invalid value \"-2\" for flag -jobs: must be 1 or more"},
        FailCase{"status_down", {"-status", "-down"}, kStatusConflict},
        FailCase{"status_da", {"-da", "--status"}, kStatusConflict},
        FailCase{"status_new", {"-status", "-new", "x"}, kStatusConflict},
        FailCase{"bad_bool_status",
                 {"-status=2"},
                 "invalid boolean value \"2\" for -status: parse error"}),
    [](const auto& info) { return info.param.label; });

TEST(ParseFlags, HelpPrintsUsageWithStatus0) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    ParseResult r = ParseFlags({"-down", arg, "-x"});
    ASSERT_TRUE(r.exitStatus.has_value()) << arg;
    EXPECT_EQ(*r.exitStatus, 0) << arg;
    EXPECT_EQ(r.message, Usage()) << arg;
  }
}

TEST(Usage, ListsFlagsAlphabeticallyWithHelpTexts) {
  EXPECT_EQ(Usage("migrate"),
            "Usage of migrate:\n"
            "  -da\n"
            "    \tRollback all migrations\n"
            "  -down\n"
            "    \tRollback the last migration instead of applying\n"
            "  -env string\n"
            "    \tComma-separated list of .env files (e.g., .env-sqlite,.env-pg)\n"
            "  -jobs int\n"
            "    \tNumber of env files to run at once (default 1)\n"
            "  -new string\n"
            "    \tCreate a new migration file with the given name\n"
            "  -status\n"
            "    \tPrint which migrations are applied and which are pending; exit 3 when any is "
            "pending\n"
            "  -version\n"
            "    \tPrint the program's version and exit\n");
}

TEST(ParseEnvFiles, SplitsAtEveryCommaWithoutTrimming) {
  EXPECT_THAT(parseEnvFiles(""), ElementsAre());
  EXPECT_THAT(parseEnvFiles(".env"), ElementsAre(".env"));
  EXPECT_THAT(parseEnvFiles(".env-sqlite,.env-pg"), ElementsAre(".env-sqlite", ".env-pg"));
  EXPECT_THAT(parseEnvFiles("a,"), ElementsAre("a", ""));
  EXPECT_THAT(parseEnvFiles("a,,b"), ElementsAre("a", "", "b"));
  EXPECT_THAT(parseEnvFiles("a, b"), ElementsAre("a", " b"));
  EXPECT_THAT(parseEnvFiles(","), ElementsAre("", ""));
}

}  // namespace
}  // namespace tarnix::cli
