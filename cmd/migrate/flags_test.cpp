/*
 * Checks the migrate command line, from argument lists through to the texts and the completion
 * script derived from the flag table. Two parameterised suites feed lists to ParseFlags: one
 * compares the resulting fields, the other the exact error text with status 2. The tests of ModeOf
 * and ChildFlags start from ParseFlags too, so they see flags as a real invocation would set them.
 * The rest check that the table's entries agree with Flags, compare the usage text whole, run the
 * generated script in a real bash and split -env values. The tests share nothing but constants, so
 * they can run in any order.
 */
#include "cmd/migrate/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/testing.h"

namespace tarnix::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One accepted command line. The cases name only the fields of `want` that differ from the
// defaults; the others keep their initial values, so a case that says nothing of jobs or format
// still expects 1 and "text". Designated initializers must follow the order in which Flags
// declares its fields, or the case does not compile.
struct ParseCase {
  std::string label;
  std::vector<std::string> args;
  Flags want;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failure would print the parameter as raw bytes instead of its label.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

// Carries the parameter and adds no setup. TEST_P and INSTANTIATE_TEST_SUITE_P are tied together
// by this name, so renaming it means changing all three places.
class ParseFlagsOk : public ::testing::TestWithParam<ParseCase> {};

// Flags declares no operator==, so the fields are compared one by one. That also makes a failure
// name the field that differs. A case whose point is a field not compared here needs a line for it
// in this body.
TEST_P(ParseFlagsOk, Parses) {
  const ParseCase& c = GetParam();
  ParseResult r = ParseFlags(c.args);
  // ASSERT, not EXPECT: when a list is refused the test ends here with the parser's own message,
  // rather than with a row of field mismatches that follow from it.
  ASSERT_FALSE(r.exitStatus.has_value()) << r.message;
  EXPECT_EQ(r.flags.downFlag, c.want.downFlag);
  EXPECT_EQ(r.flags.downAllFlag, c.want.downAllFlag);
  EXPECT_EQ(r.flags.envFiles, c.want.envFiles);
  EXPECT_EQ(r.flags.newMigration, c.want.newMigration);
  EXPECT_EQ(r.flags.jobs, c.want.jobs);
  EXPECT_EQ(r.flags.statusFlag, c.want.statusFlag);
  EXPECT_EQ(r.flags.versionFlag, c.want.versionFlag);
  EXPECT_EQ(r.flags.helpFlag, c.want.helpFlag);
  EXPECT_EQ(r.flags.toVersion, c.want.toVersion);
  EXPECT_EQ(r.flags.dryRunFlag, c.want.dryRunFlag);
  EXPECT_EQ(r.flags.format, c.want.format);
  EXPECT_EQ(r.flags.lintFlag, c.want.lintFlag);
  EXPECT_EQ(r.flags.files, c.want.files);
}

// The lambda at the end makes each label part of the test's name, as in
// Syntax/ParseFlagsOk.Parses/bool_eq_t, so labels must be unique and hold only letters, digits and
// underscores. Arguments take effect from left to right: in last_wins, "-new a" is replaced by
// "-new=b" and "-down" by "-down=false", which leaves newMigration "b" and downFlag false. A text
// flag takes the next argument whatever it looks like, so "-new -down" names a migration "-down"
// and does not set downFlag.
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
        ParseCase{"text_next_arg", {"-env", ".env-pg"}, {.envFiles = ".env-pg"}},
        // -lint takes the plain arguments, anywhere, and all after "--".
        ParseCase{"lint_files",
                  {"a.sql", "-lint", "b.sql", "--", "-c.sql"},
                  {.lintFlag = true, .files = {"a.sql", "b.sql", "-c.sql"}}},
        ParseCase{"lint_json", {"-lint", "-format=json"}, {.format = "json", .lintFlag = true}},
        ParseCase{"text_eq", {"--env=a,b"}, {.envFiles = "a,b"}},
        // A list with an empty name still names env files; the empty one
        // fails to load like any missing file.
        ParseCase{"text_trailing_comma", {"-env=a,"}, {.envFiles = "a,"}},
        ParseCase{"text_value_with_eq", {"-new=a=b"}, {.newMigration = "a=b"}},
        ParseCase{"text_value_dash", {"-new", "-down"}, {.newMigration = "-down"}},
        ParseCase{
            "last_wins", {"-new", "a", "-new=b", "-down", "-down=false"}, {.newMigration = "b"}},
        ParseCase{"double_dash_last", {"-da", "--"}, {.downAllFlag = true}},
        ParseCase{"jobs_next_arg", {"-jobs", "8", "-da"}, {.downAllFlag = true, .jobs = 8}},
        ParseCase{"jobs_eq", {"--jobs=1"}, {.jobs = 1}},
        ParseCase{
            "status_with_env", {"--status", "-env", "a"}, {.envFiles = "a", .statusFlag = true}},
        ParseCase{"status_with_rollback_off", {"-status", "-down=false"}, {.statusFlag = true}},
        ParseCase{"version", {"-version"}, {.versionFlag = true}},
        ParseCase{"to", {"-to", "20260403132531"}, {.toVersion = "20260403132531"}},
        ParseCase{"to_zero_down", {"-down", "-to=0"}, {.downFlag = true, .toVersion = "0"}},
        ParseCase{"dry_run_to",
                  {"-dry-run", "-to", "1", "-format", "json"},
                  {.toVersion = "1", .dryRunFlag = true, .format = "json"}},
        ParseCase{
            "status_json", {"-status", "--format=json"}, {.statusFlag = true, .format = "json"}},
        // -version wins, so the combination -status refuses is no error.
        ParseCase{"version_wins",
                  {"-status", "-da", "--version"},
                  {.downAllFlag = true, .statusFlag = true, .versionFlag = true}},
        // Help ends the parsing: what follows it is not looked at.
        ParseCase{
            "help_stops", {"-down", "-h", "-x", "word"}, {.downFlag = true, .helpFlag = true}},
        ParseCase{"help_long", {"--help", "-status", "-da"}, {.helpFlag = true}}),
    [](const auto& info) { return info.param.label; });

// One refused command line. `line` is the error line alone, without its newline and without the
// usage text, since the test adds both; a change of a help text therefore needs no change in these
// cases.
struct FailCase {
  std::string label;
  std::vector<std::string> args;
  std::string line;
};
// Does for FailCase what the overload above does for ParseCase: a failure shows the label.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

// A fixture of its own because a suite has one parameter type, and a refused line is judged by its
// text, not by its fields.
class ParseFlagsFail : public ::testing::TestWithParam<FailCase> {};

// Shared by three cases. The message lists every flag that -status excludes, not just the one
// given, and it reads the same when the other flag comes first, as in "-da --status".
const std::string kStatusConflict = "-status cannot be combined with -down, -da or -new";
// The tail of the message for words that ask for what the program does without a mode flag, so
// there is no flag to suggest. It begins with the colon because the cases put the quoted word in
// front: "up" gives: unexpected argument "up": migrate applies the pending migrations, and so on.
const std::string kApplyWord =
    ": migrate applies the pending migrations when run without -down, -da or -status; leave the "
    "word out";

// Compares the whole message, so a second error line or a missing usage text fails too. Usage()
// and ParseFlags() are both called with their default program name; passing a name to just one of
// them would make the texts differ.
TEST_P(ParseFlagsFail, PrintsErrorAndUsageWithStatus2) {
  const FailCase& c = GetParam();
  ParseResult r = ParseFlags(c.args);
  // Must stay an ASSERT: reading an empty optional with * on the next line is undefined behaviour.
  ASSERT_TRUE(r.exitStatus.has_value());
  EXPECT_EQ(*r.exitStatus, 2);
  EXPECT_EQ(r.message, c.line + "\n" + Usage());
}

// Near misses are paired to keep the messages apart. "-jobs=4x" is no integer and gives a parse
// error, while "0" and "-2" are integers below the minimum of 1 and get the message that names it.
// An unknown flag is reported with one dash and without its value, so "--nope=1" becomes -nope. A
// single letter gets a suggestion only when one flag starts with it: -j leads to -jobs, but -d
// could be -da, -down or -dry-run and is reported without one.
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
        FailCase{"to_da", {"-to", "1", "-da"}, "-to cannot be combined with -da, -new or -status"},
        FailCase{"to_status",
                 {"-status", "-to", "1"},
                 "-to cannot be combined with -da, -new or -status"},
        FailCase{"to_zero_up", {"-to", "0"}, "-to 0 needs -down: it rolls back every migration"},
        FailCase{"to_empty", {"-to="}, "flag needs a non-empty value: -to"},
        FailCase{"dry_run_status",
                 {"-dry-run", "-status"},
                 "-dry-run cannot be combined with -status or -new"},
        FailCase{"format_without_report",
                 {"-format", "json"},
                 "-format json needs -status, -dry-run, -redo, -mark-applied, -mark-pending, "
                 "-accept, -baseline, -verify or -lint"},
        FailCase{"mark_without_reason",
                 {"-mark-applied", "1"},
                 "-mark-applied, -mark-pending, -accept and -baseline need -reason TEXT: why, for "
                 "the history"},
        FailCase{"mark_blank_reason",
                 {"-accept", "1", "-reason", " \t"},
                 "-mark-applied, -mark-pending, -accept and -baseline need -reason TEXT: why, for "
                 "the history"},
        FailCase{"mark_empty_reason",
                 {"-mark-pending", "1", "-reason="},
                 "flag needs a non-empty value: -reason"},
        FailCase{"reason_alone",
                 {"-down", "-reason", "x"},
                 "-reason goes with -mark-applied, -mark-pending, -accept or -baseline"},
        FailCase{"force_alone",
                 {"-force"},
                 "-force goes with -baseline"},
        FailCase{"two_marks",
                 {"-mark-applied", "1", "-mark-pending", "2", "-reason", "x"},
                 "-mark-applied cannot be combined with -accept, -await, -da, -down, "
                 "-mark-pending, -new, -redo, -status or -to"},
        FailCase{"redo_down",
                 {"-redo", "-down"},
                 "-redo cannot be combined with -accept, -await, -da, -down, -mark-applied, "
                 "-mark-pending, -new, -status or -to"},
        FailCase{"await_dry_run",
                 {"-await", "1m", "-dry-run"},
                 "-await cannot be combined with -accept, -da, -down, -dry-run, -mark-applied, "
                 "-mark-pending, -new, -redo, -status or -to"},
        FailCase{"await_no_unit",
                 {"-await", "30"},
                 "invalid value \"30\" for flag -await: write a duration above zero with a "
                 "unit, such as 30s or 10m"},
        FailCase{"await_zero",
                 {"-await=0s"},
                 "invalid value \"0s\" for flag -await: write a duration above zero with a "
                 "unit, such as 30s or 10m"},
        FailCase{"file_without_lint",
                 {"-down", "a.sql"},
                 "unexpected argument \"a.sql\": migrate takes flags only (see -help)"},
        FailCase{"lint_with_a_run",
                 {"-lint", "-status"},
                 "-lint cannot be combined with -accept, -await, -da, -down, -dry-run, -env, "
                 "-mark-applied, -mark-pending, -new, -redo, -status or -to"},
        FailCase{"format_unknown",
                 {"-status", "-format=yaml"},
                 "invalid value \"yaml\" for flag -format: must be text or json"},
        FailCase{"bad_bool_status",
                 {"-status=2"},
                 "invalid boolean value \"2\" for -status: parse error"},
        // An explicit empty value where empty means nothing.
        FailCase{"new_empty", {"-new", ""}, "flag needs a non-empty value: -new"},
        FailCase{"new_eq_empty", {"-down", "--new="}, "flag needs a non-empty value: -new"},
        FailCase{"env_empty", {"-env", ""}, "flag needs a non-empty value: -env"},
        FailCase{"env_eq_empty", {"-env="}, "flag needs a non-empty value: -env"},
        // Words in the style of other tools, before, between and after flags.
        FailCase{
            "word_status", {"status"}, "unexpected argument \"status\": did you mean -status?"},
        FailCase{"word_down_after_env",
                 {"-env", ".env-pg", "down"},
                 "unexpected argument \"down\": did you mean -down?"},
        FailCase{"word_help", {"help"}, "unexpected argument \"help\": did you mean -help?"},
        FailCase{"word_rollback",
                 {"rollback", "-da"},
                 "unexpected argument \"rollback\": did you mean -down?"},
        FailCase{
            "word_create", {"create", "x"}, "unexpected argument \"create\": did you mean -new?"},
        FailCase{"word_prefix", {"stat"}, "unexpected argument \"stat\": did you mean -status?"},
        FailCase{"word_typo",
                 {"-da", "vresion"},
                 "unexpected argument \"vresion\": did you mean -version?"},
        FailCase{"word_up", {"up"}, "unexpected argument \"up\"" + kApplyWord},
        FailCase{"word_migrate", {"migrate"}, "unexpected argument \"migrate\"" + kApplyWord},
        FailCase{"word_unlike_any",
                 {"-down", "xyzzy"},
                 "unexpected argument \"xyzzy\": migrate takes flags only (see -help)"},
        FailCase{
            "lone_dash", {"-"}, "unexpected argument \"-\": migrate takes flags only (see -help)"},
        FailCase{"bool_separate_value",
                 {"-down", "false"},
                 "unexpected argument \"false\": a boolean flag takes its value after an equals "
                 "sign, as in -down=false"},
        // A word after a flag's value is no boolean value.
        FailCase{"text_then_true",
                 {"-env", "a", "true"},
                 "unexpected argument \"true\": migrate takes flags only (see -help)"},
        FailCase{"after_double_dash",
                 {"-da", "--", "status"},
                 "unexpected argument \"status\" after --: did you mean -status?"},
        FailCase{"flag_after_double_dash",
                 {"--", "-down"},
                 "unexpected argument \"-down\" after --: flags must come before --"},
        // Even -version does not excuse a stray word.
        FailCase{"word_with_version",
                 {"-version", "down"},
                 "unexpected argument \"down\": did you mean -down?"},
        // Unknown flags name the nearest one.
        FailCase{"typo_transposed",
                 {"-stauts"},
                 "flag provided but not defined: -stauts (did you mean -status?)"},
        FailCase{"typo_missing_letter",
                 {"--dow"},
                 "flag provided but not defined: -dow (did you mean -down?)"},
        FailCase{"typo_with_value",
                 {"-evn=.env"},
                 "flag provided but not defined: -evn (did you mean -env?)"},
        FailCase{"single_letter_unique",
                 {"-j", "2"},
                 "flag provided but not defined: -j (did you mean -jobs?)"},
        FailCase{"single_letter_ambiguous", {"-d"}, "flag provided but not defined: -d"},
        FailCase{"alias_as_flag",
                 {"-rollback"},
                 "flag provided but not defined: -rollback (did you mean -down?)"},
        FailCase{
            "upper_case", {"-DOWN"}, "flag provided but not defined: -DOWN (did you mean -down?)"}),
    [](const auto& info) { return info.param.label; });

// The order of the enumerators in Mode decides, not the order of the arguments. "-new x -down -da"
// sets three flags that select a mode, and kNew is listed before kDownAll and kDown. Likewise
// "-version -help" gives kHelp, the first enumerator. Moving an enumerator can therefore change
// what a command line does.
TEST(ModeOf, TheFirstModeOfTheListWins) {
  struct Case {
    std::vector<std::string> args;
    Mode want;
  };
  // The cases run in a plain loop within one test, so they have no names of their own.
  for (const Case& c : std::vector<Case>{
           {{}, Mode::kApply},
           {{"-env", "a"}, Mode::kApply},
           {{"-down"}, Mode::kDown},
           {{"-down", "-da"}, Mode::kDownAll},
           {{"-status"}, Mode::kStatus},
           {{"-new", "x", "-down", "-da"}, Mode::kNew},
           {{"-version", "-new", "x", "-status"}, Mode::kVersion},
           {{"-version", "-help"}, Mode::kHelp},
           {{"-lint", "x.sql"}, Mode::kLint},
           {{"-down", "-down=false"}, Mode::kApply},
       }) {
    ParseResult r = ParseFlags(c.args);
    // A refused list ends the whole test, not just this round of the loop, so the cases after it
    // do not run.
    ASSERT_FALSE(r.exitStatus.has_value()) << r.message;
    // Printing the arguments is what tells a failing case from the others.
    EXPECT_EQ(ModeOf(r.flags), c.want) << ::testing::PrintToString(c.args);
  }
}

// The list comes out in the order of the table, not of the command line: "-down -da" is passed on
// as "-da", "-down". -jobs and -env are held back, as they say which runs there are and not what
// one run does. A new flag that changes a single run must be marked toChild in the table.
TEST(ChildFlags, PassOnWhatChangesOneRunAndNothingElse) {
  ParseResult r = ParseFlags({"-jobs", "4", "-env", "a,b", "-down", "-da"});
  ASSERT_FALSE(r.exitStatus.has_value()) << r.message;
  EXPECT_THAT(ChildFlags(r.flags), ElementsAre("-da", "-down"));
  r = ParseFlags({"-status", "-env=a,b", "-jobs=2"});
  ASSERT_FALSE(r.exitStatus.has_value()) << r.message;
  EXPECT_THAT(ChildFlags(r.flags), ElementsAre("-status"));
  // Defaults count as not set, so a child is not handed "-jobs=1" or "-format=text".
  EXPECT_THAT(ChildFlags(Flags{}), IsEmpty());
  // What a child is given parses back to the same run.
  r = ParseFlags({"-down", "-status=false"});
  ASSERT_FALSE(r.exitStatus.has_value()) << r.message;
  // "-status=false" was given but leaves the field at its default, so it need not reach the child.
  // The modes are compared rather than the argument lists, since the same run can be written in
  // more than one way.
  ParseResult child = ParseFlags(ChildFlags(r.flags));
  ASSERT_FALSE(child.exitStatus.has_value()) << child.message;
  EXPECT_EQ(ModeOf(child.flags), ModeOf(r.flags));
}

// Each entry must be usable by the generic code: a field of the kind's
// type, flags it names that exist, a default that the field starts with.
TEST(FlagTable, EntriesAreConsistent) {
  // Collected in table order for the two checks on the whole table after the loop.
  std::vector<std::string> names;
  const Flags defaults;
  for (const FlagSpec& f : FlagTable()) {
    // Adds the flag's name to every failure of this round; the checks below do not mention which
    // entry they are looking at.
    SCOPED_TRACE(std::string(f.name));
    names.emplace_back(f.name);
    switch (f.kind) {
      case ValueKind::kBool:
        // The field's type is asserted before std::get reads it, because std::get throws
        // std::bad_variant_access when the variant holds another alternative. The other kinds
        // follow the same pattern.
        ASSERT_TRUE(std::holds_alternative<bool Flags::*>(f.field));
        // A bool flag can only be switched on by naming it, so its field has to start out false.
        EXPECT_FALSE(defaults.*std::get<bool Flags::*>(f.field));
        EXPECT_TRUE(f.valueName.empty());
        break;
      case ValueKind::kCount:
        ASSERT_TRUE(std::holds_alternative<int Flags::*>(f.field));
        // The default is written twice, as a number in Flags and as text in the table. For -jobs
        // the field's 1 must read "1" here; if they drifted apart, the usage would promise a
        // default that the program does not use.
        EXPECT_EQ(std::to_string(defaults.*std::get<int Flags::*>(f.field)), f.defaultValue);
        break;
      case ValueKind::kText:
      case ValueKind::kChoice:
        ASSERT_TRUE(std::holds_alternative<std::string Flags::*>(f.field));
        // For a text flag without a default both sides are empty; for -format both are "text".
        EXPECT_EQ(defaults.*std::get<std::string Flags::*>(f.field), f.defaultValue);
        break;
    }
    // Holds in both directions: a choice flag without words could accept nothing, and words on a
    // flag of another kind would have no meaning. The next check ties completion by choices to the
    // same kind.
    EXPECT_EQ(f.kind == ValueKind::kChoice, !f.choices.empty());
    EXPECT_EQ(f.completion == Completion::kChoices, f.kind == ValueKind::kChoice);
    // Conflicts are one string of names separated by spaces, which >> splits. Each name is looked
    // up in the table, so a misspelt or renamed flag fails here instead of naming a conflict that
    // can never occur.
    std::istringstream conflicts{std::string(f.conflicts)};
    for (std::string other; conflicts >> other;) {
      EXPECT_TRUE(std::any_of(FlagTable().begin(), FlagTable().end(), [&](const FlagSpec& g) {
        return g.name == other;
      })) << other;
    }
  }
  // Plain byte order, in which "da" comes before "down" and "down" before "dry-run". The usage
  // lists flags in table order, so an entry put in the wrong place would show up there.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // is_sorted accepts equal neighbours, so a name entered twice would pass the check above. A set
  // drops the repeat and comes out smaller than the list.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

// The text is compared whole, so a changed help text, value name, default or position in the table
// has to be repeated here. "(default 1)" after -jobs comes from the entry's defaultValue. The
// "(default: TARNIX_SHARD)" of -shard, with its colon, is part of the help text: that flag's
// defaultValue must be empty, because its field starts out empty.
TEST(Usage, ListsFlagsAlphabeticallyWithHelpTexts) {
  EXPECT_EQ(Usage("migrate"),
            "Usage of migrate:\n"
            "  -accept VERSION\n"
            "    \tTake the built-in text of the applied migration VERSION as the one applied, "
            "ending its drift warning, and change nothing else (needs -reason)\n"
            "  -await DURATION\n"
            "    \tWait up to DURATION (e.g. 5m) until every built-in migration is applied, taking "
            "no lock and changing nothing; exit 3 when the time runs out, 4 on drift\n"
            "  -baseline VERSION\n"
            "    \tRecord every built-in migration up to VERSION as applied without running it, on "
            "a database that records none yet, once its catalogue matches what they make (needs "
            "-reason)\n"
            "  -canary N\n"
            "    \tRun the first N runs of the fleet alone first, and start no other when any of "
            "them fails (default 0)\n"
            "  -da\n"
            "    \tRollback all migrations\n"
            "  -down\n"
            "    \tRollback the last migration instead of applying\n"
            "  -dry-run\n"
            "    \tPrint each migration the command would run with its SQL, and change nothing\n"
            "  -env FILES\n"
            "    \tComma-separated list of .env files (e.g., .env-sqlite,.env-pg)\n"
            "  -force\n"
            "    \tWith -baseline: record even when the catalogue differs; the history row says so\n"
            "  -format text|json\n"
            "    \tHow -status, -dry-run, -redo, the marks, -baseline, -verify and -lint print: text, or one JSON "
            "object per database (with -lint, per finding) (default text)\n"
            "  -help\n"
            "    \tPrint this help: flags, env-file keys, settings and exit statuses\n"
            "  -jobs N\n"
            "    \tNumber of env files to run at once (default 1)\n"
            "  -lint\n"
            "    \tCheck the built-in migrations, or the files named after the flags, for "
            "statements that cannot apply, block a table or break the running application; "
            "touches no database; exit 5 on an error\n"
            "  -mark-applied VERSION\n"
            "    \tRecord the pending migration VERSION as applied without running it (needs "
            "-reason)\n"
            "  -mark-pending VERSION\n"
            "    \tRemove the record of the applied migration VERSION without running its down "
            "block (needs -reason)\n"
            "  -max-failures K\n"
            "    \tStart no further run of the fleet once K runs have failed; 0 sets no limit "
            "(default 0)\n"
            "  -new NAME\n"
            "    \tCreate a new migration file with the given name\n"
            "  -reason TEXT\n"
            "    \tWhy a -mark-applied, -mark-pending, -accept or -baseline is made, kept in the "
            "history\n"
            "  -redo\n"
            "    \tRoll back the latest applied migration and apply it again, under one lock\n"
            "  -shard I/N\n"
            "    \tRun only shard I of N of the env files (or tenant schemas), counted from 0, as "
            "a Kubernetes Indexed Job's pods split a fleet (default: TARNIX_SHARD)\n"
            "  -status\n"
            "    \tPrint which migrations are applied and which are pending; exit 3 when any is "
            "pending\n"
            "  -to VERSION\n"
            "    \tApply the pending migrations up to and including VERSION; with -down, roll back "
            "every migration newer than VERSION (0: all)\n"
            "  -verify\n"
            "    \tProve that each migration's down restores the catalogue its up changed, on a "
            "scratch database made and dropped for the run (TARNIX_VERIFY_URL names one); exit 6 "
            "at the first that does not\n"
            "  -version\n"
            "    \tPrint the program's version and exit\n");
}

TEST(HelpText, AddsKeysSettingsAndExitStatuses) {
  const std::string help = HelpText("migrate");
  // The help must begin with the usage, unchanged. substr from position 0 does not throw on a
  // shorter string, so a help text that is too short fails the comparison.
  EXPECT_EQ(help.substr(0, Usage("migrate").size()), Usage("migrate"));
  // The leading newline pins each piece to the start of a line, and the space after a key makes
  // sure the whole name matched, not just the start of a longer one. Only presence is checked, not
  // the order of the pieces.
  for (const char* want :
       {"\nEnv-file keys:\n  DATABASE_URL ", "\n  TARNIX_SCHEMA_FILE ",
        "\n  TARNIX_MIGRATIONS_DIR ", "\nSettings (environment):\n", "\n  TARNIX_LOCK_TIMEOUT ",
        "\n  TARNIX_WAIT_TIMEOUT ", "\nExit status:\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "}) {
    EXPECT_THAT(help, HasSubstr(want));
  }
}

// The installed completion script is the one the table generates. When this
// fails after a change of the table, write BashCompletion() to the file:
// TARNIX_UPDATE_COMPLETION=1 makes this test do it.
TEST(BashCompletion, InstalledScriptIsGeneratedFromTheTable) {
  const std::string path = std::string(TARNIX_SOURCE_TREE) + "/docs/migrate.bash-completion";
  // The null test comes first because getenv returns null for an unset variable. Only the first
  // character counts, so an empty value or "0" leaves the file alone.
  if (const char* update = std::getenv("TARNIX_UPDATE_COMPLETION"); update && *update == '1') {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before it is opened again below, so an update run compares what really reached the
    // disk.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << BashCompletion();
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that could not be opened gives an empty text, which then differs from the generated
  // script, so a missing file fails like an outdated one.
  text << in.rdbuf();
  EXPECT_EQ(text.str(), BashCompletion())
      << "docs/migrate.bash-completion is out of date; rerun this test with "
         "TARNIX_UPDATE_COMPLETION=1";
}

// The generated script run by bash, as the completion machinery calls it.
TEST(BashCompletion, CompletesFlagsAndValues) {
  // The directory holds just the script and two env files, so the file names that bash can offer
  // are known in advance.
  testutil::TempDir dir;
  dir.Write("migrate.bash", BashCompletion());
  dir.Write(".env-pg", "");
  dir.Write(".env-sqlite", "");
  // Completes the last of `words`, where words[0] is the program's name. For {"migrate", "-d"} the
  // script sets COMP_WORDS=('migrate' '-d' ) and COMP_CWORD=1, calls _migrate and prints COMPREPLY
  // one entry to a line. `words` must not be empty, as size() - 1 would wrap around. Single quotes
  // keep bash from expanding a word, so a word must not contain one itself.
  auto complete = [&](const std::vector<std::string>& words) {
    std::string script = "source ./migrate.bash && COMP_WORDS=(";
    for (const std::string& w : words) script += "'" + w + "' ";
    script += ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
              " && _migrate && printf '%s\\n' \"${COMPREPLY[@]}\"";
    // Runs in the temporary directory, because the script is sourced by a relative path and file
    // names are completed from the current directory.
    testutil::RunResult r = testutil::RunProgram({"bash", "-c", script}, dir.path());
    // EXPECT is needed here: a fatal ASSERT returns without a value, which does not compile in a
    // lambda that returns a list.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      // With an empty COMPREPLY printf still prints one newline. Dropping empty lines turns that
      // into an empty list, which the IsEmpty checks below rely on.
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  };
  EXPECT_THAT(complete({"migrate", "-d"}), ElementsAre("-da", "-down", "-dry-run"));
  // The user's two dashes are kept in what is offered, although the table holds names without any.
  EXPECT_THAT(complete({"migrate", "--st"}), ElementsAre("--status"));
  std::vector<std::string> all;
  for (const FlagSpec& f : FlagTable()) all.push_back("-" + std::string(f.name));
  // An empty word offers every flag, in table order and with a single dash. The expected list is
  // built from the table, so a new flag needs no change here.
  EXPECT_THAT(complete({"migrate", ""}), ElementsAreArray(all));
  EXPECT_THAT(complete({"migrate", "-env", ".env-p"}), ElementsAre(".env-pg"));
  // Only the piece after the last comma is completed, and the finished part is put back in front.
  // Bash replaces the whole word, so offering ".env-sqlite" alone would lose ".env-pg,".
  EXPECT_THAT(complete({"migrate", "-env", ".env-pg,.env-s"}), ElementsAre(".env-pg,.env-sqlite"));
  // The values of -new and -jobs are the user's own, so nothing is offered, not even the files
  // that lie in the directory.
  EXPECT_THAT(complete({"migrate", "-new", ""}), IsEmpty());
  EXPECT_THAT(complete({"migrate", "-jobs", ""}), IsEmpty());
}

// A value with n commas gives n + 1 pieces, so "," gives two empty ones. The empty value is the
// exception: it gives no piece at all rather than one empty name. In "a, b" the space stays part
// of the second name.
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
