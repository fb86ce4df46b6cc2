// The command line of the migrate program, from one table.
//
// Every flag is one FlagSpec in FlagTable(): its name, the kind of value it
// takes, the mode it selects, its usage text, how its value is checked, the
// flags it cannot be combined with, whether a -jobs child run gets it, and
// how bash completes its value. The parser, the usage and help texts, the
// mode, the flags handed to a child and the bash completion script are all
// derived from that table, so a new flag is one entry (plus the field of
// Flags that holds its value).
//
// ParseFlags never exits: it returns what it parsed, or the exit status and
// the text that main must print to standard error. That keeps the parser a
// pure function the tests can drive case by case.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnix::cli {

// What one invocation does. When several flags select a mode, the one listed
// first here wins (-version over everything, -da over -down).
enum class Mode {
  kHelp,     // print the help text and exit 0
  kVersion,  // print the program's version
  kLint,     // lint migration files; touch no database
  kNew,      // create new migration files; touch no database
  kStatus,   // print each migration's state; change nothing
  kAwait,    // wait until every migration is applied; change nothing
  kVerify,   // prove each down on a scratch database; touch the run's database not
  kMarkApplied,  // record a version as applied without running it
  kMarkPending,  // remove a version's record without running its down block
  kAccept,       // take a version's embedded text as the one applied
  kBaseline,     // record the migrations up to a version as applied, after a comparison
  kRedo,         // roll back the latest applied migration and apply it again
  kDownAll,  // roll back every applied migration
  kDown,     // roll back the latest applied migration
  kApply,    // create the database when missing, apply what is pending
};

// The parsed command line. Each field is the value of one entry of the
// table; the defaults are the values without the flag.
struct Flags {
  bool downFlag = false;       // -down: roll back the most recent migration
  bool downAllFlag = false;    // -da: roll back every applied migration
  std::string envFiles{};      // -env: comma-separated env files
  std::string newMigration{};  // -new: name of a migration file to create
  int jobs = 1;                // -jobs: env files run at once (1 or more)
  bool statusFlag = false;     // -status: print each migration's state, change nothing
  bool versionFlag = false;    // -version: print the program's version
  bool helpFlag = false;       // -help, -h: print the help text
  std::string toVersion{};     // -to: the version to apply up to, or with -down roll back to
  bool dryRunFlag = false;     // -dry-run: print what would run, change nothing
  std::string format = "text";  // -format: text or json, for -status, -dry-run and -lint
  std::string markApplied{};    // -mark-applied: the version to record as applied
  std::string markPending{};    // -mark-pending: the version whose record to remove
  std::string acceptVersion{};  // -accept: the version whose embedded text to accept
  std::string reason{};         // -reason: why, for the history row of a mark
  bool redoFlag = false;        // -redo: roll back the latest migration and apply it again
  std::string awaitFor{};       // -await: how long to wait for every migration to be applied
  bool lintFlag = false;        // -lint: lint the built-in migrations, or the files named
  bool verifyFlag = false;      // -verify: prove each down on a scratch database
  std::string baseline{};       // -baseline: the version up to which to record all as applied
  bool forceFlag = false;       // -force: baseline even when the catalogue differs
  // The arguments that are not flags: the files -lint reads. Without -lint
  // any of them is a usage error.
  std::vector<std::string> files{};
  std::string shard{};          // -shard: I/N, the part of the fleet this process runs
  int canary = 0;               // -canary: runs made alone first; any failure stops the rest
  int maxFailures = 0;          // -max-failures: no run starts after this many failed (0: no limit)
};

// The kind of value a flag takes.
enum class ValueKind {
  kBool,    // alone means true; a value only as -flag=value
  kText,    // -flag value or -flag=value
  kCount,   // a decimal integer of at least FlagSpec::minimum
  kChoice,  // one of the words of FlagSpec::choices
};

// How bash completes the value of a flag that takes one.
enum class Completion {
  kNone,      // a value of the user's own: offer nothing
  kFileList,  // file names, each of a comma-separated list
  kChoices,   // the words of FlagSpec::choices
};

// One flag of the command line.
struct FlagSpec {
  std::string_view name;  // without the dash
  ValueKind kind;
  // The field of Flags that receives the value: bool for kBool, int for
  // kCount, std::string for kText and kChoice.
  std::variant<bool Flags::*, int Flags::*, std::string Flags::*> field;
  std::string_view help;
  // In the usage after the flag's name, e.g. "FILES" for "-env FILES".
  std::string_view valueName = {};
  // Shown as "(default X)" in the usage; also the value of a kCount or
  // kChoice flag that is not given.
  std::string_view defaultValue = {};
  // The mode this flag selects when it is set (a bool that is true, a text
  // that is not empty).
  std::optional<Mode> selects = std::nullopt;
  // Space-separated names of flags that cannot be set together with this
  // one (a usage error, unless -help or -version wins).
  std::string_view conflicts = {};
  // kText: whether an explicitly empty value means something. When it does
  // not, "-flag=" and "-flag ''" are usage errors.
  bool allowEmpty = false;
  // kCount: the least value accepted.
  int minimum = 1;
  // kChoice: the space-separated words accepted.
  std::string_view choices = {};
  // Whether a run that -jobs starts for one env file gets this flag, with
  // its value, when it is set. Every flag that changes what one env file's
  // run does must say true, or runs with -jobs would differ from runs
  // without it.
  bool toChild = false;
  Completion completion = Completion::kNone;
  // Space-separated words that mean this flag: a short form accepted as a
  // flag ("h" for -help), or words other tools use ("rollback") that are
  // named in the suggestion when given as a plain argument.
  std::string_view shortName = {};
  std::string_view aliases = {};
  // Checks the parsed flags as a whole, e.g. a value that is valid only
  // together with another flag. Returns the error line, or empty.
  std::string (*check)(const Flags&) = nullptr;
};

// Every flag, in the order the usage lists them (alphabetical).
std::span<const FlagSpec> FlagTable();

struct ParseResult {
  Flags flags;
  // Set when the program must stop at once: 2 after a usage error.
  std::optional<int> exitStatus;
  // What to print to standard error before exiting (error line and usage).
  std::string message;
};

// Parses `args`, the arguments after the program name. -help (or -h) ends
// the parsing and selects Mode::kHelp. With -lint the arguments that are not
// flags (and every word after a lone "--") are the files to lint; without
// it each is a usage error (status 2) that names the flag it resembles; so is an unknown flag, a missing or malformed
// value, an explicit empty value where empty means nothing, and flags that
// cannot be combined (unless -version is given, which wins over every other
// flag). `program` names the program in the usage text.
ParseResult ParseFlags(const std::vector<std::string>& args, std::string_view program = "migrate");

// The mode the parsed flags select.
Mode ModeOf(const Flags& flags);

// The flags, with their values, that a run started by -jobs for one env file
// gets: those marked toChild that are set.
std::vector<std::string> ChildFlags(const Flags& flags);

// The usage text: the flags in alphabetical order with their help texts.
std::string Usage(std::string_view program = "migrate");

// The text -help prints to standard output: the usage, then the env-file
// keys, the settings read from the environment and the exit statuses.
std::string HelpText(std::string_view program = "migrate");

// The bash completion script for the flags of the table, as installed from
// docs/migrate.bash-completion.
std::string BashCompletion();

// Splits the -env value at every comma, keeping empty and untrimmed pieces;
// an empty value gives an empty list.
std::vector<std::string> parseEnvFiles(std::string_view envFiles);

}  // namespace tarnix::cli
