/*
 * Turns the command line of migrate into a Flags value, and writes the usage and the bash
 * completion from the same table, kFlags. ParseFlags looks up each flag there, stores its value
 * through the entry's pointer to member, and then lets checkCombination apply the conflicts and
 * the entries' checks. ModeOf and ChildFlags read the filled Flags afterwards, to choose what to
 * run and to rebuild the arguments of a child run. They and checkCombination share isSet, which
 * compares a field with its default, so a flag given its default value counts as not given.
 */
#include "cmd/migrate/flags.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "cmd/migrate/fleet.h"
#include "cmd/migrate/options.h"
#include "pkg/base/duration.h"
#include "pkg/base/text.h"

namespace tarnix::cli {
namespace {

// The four flags that -reason may go with. checkFormat lets -format json go with them as well.
bool anyMark(const Flags& flags) {
  return !flags.markApplied.empty() || !flags.markPending.empty() || !flags.acceptVersion.empty() ||
         !flags.baseline.empty();
}

// checkCombination calls this only when `format` is no longer text, so -format text passes
// anywhere. A further mode that prints JSON needs its place both in the condition and in the
// message.
std::string checkFormat(const Flags& flags) {
  if (flags.format == "json" && !flags.statusFlag && !flags.dryRunFlag && !anyMark(flags) &&
      !flags.redoFlag && !flags.lintFlag && !flags.verifyFlag) {
    return "-format json needs -status, -dry-run, -redo, -mark-applied, -mark-pending, -accept, "
           "-baseline, -verify or -lint";
  }
  return {};
}

// A mark says why in the history: a reason of white space says nothing.
std::string checkReason(const Flags& flags) {
  // all_of is true for an empty string, so a missing reason and one of spaces alone are both
  // blank. The second test below asks for empty() instead, so a reason of spaces without a mark is
  // refused as well.
  const bool blank = std::all_of(flags.reason.begin(), flags.reason.end(),
                                 [](char c) { return base::IsAsciiSpace(c); });
  if (anyMark(flags) && blank) {
    return "-mark-applied, -mark-pending, -accept and -baseline need -reason TEXT: why, for the "
           "history";
  }
  if (!anyMark(flags) && !flags.reason.empty()) {
    return "-reason goes with -mark-applied, -mark-pending, -accept or -baseline";
  }
  return {};
}

std::string checkForce(const Flags& flags) {
  if (flags.forceFlag && flags.baseline.empty()) return "-force goes with -baseline";
  return {};
}

// Parses the duration only to judge it: the text stays in `awaitFor` and the parsed value is
// dropped. 0s and negative durations are refused just like text that ParseDuration cannot read.
std::string checkAwait(const Flags& flags) {
  if (flags.awaitFor.empty()) return {};
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(flags.awaitFor);
  if (!d || d->count() <= 0) {
    return "invalid value \"" + flags.awaitFor +
           "\" for flag -await: write a duration above zero with a unit, such as 30s or 10m";
  }
  return {};
}

// Version 0 means that no migration is left, which can only be the end of a roll-back, so -to 0
// passes with -down alone. Other versions are not looked at here.
std::string checkTarget(const Flags& flags) {
  if (flags.toVersion == "0" && !flags.downFlag) {
    return "-to 0 needs -down: it rolls back every migration";
  }
  return {};
}

// Tries the text with ParseShard and drops the shard it gives; only an error is used, put after
// the text that the user typed.
std::string checkShard(const Flags& flags) {
  if (base::Result<std::optional<Shard>> shard = ParseShard(flags.shard); !shard) {
    return "-shard " + flags.shard + ": " + shard.error().Message();
  }
  return {};
}

// The table. Keep it in alphabetical order: the usage lists it as it stands.
constexpr std::array kFlags{
    FlagSpec{.name = "accept",
             .kind = ValueKind::kText,
             .field = &Flags::acceptVersion,
             .help = "Take the built-in text of the applied migration VERSION as the one applied, "
                     "ending its drift warning, and change nothing else (needs -reason)",
             .valueName = "VERSION",
             .selects = Mode::kAccept,
             .conflicts = "await da down mark-applied mark-pending new redo status to",
             .toChild = true,
             .check = checkReason},
    FlagSpec{.name = "await",
             .kind = ValueKind::kText,
             .field = &Flags::awaitFor,
             .help = "Wait up to DURATION (e.g. 5m) until every built-in migration is applied, "
                     "taking no lock and changing nothing; exit 3 when the time runs out, 4 on "
                     "drift",
             .valueName = "DURATION",
             .selects = Mode::kAwait,
             .conflicts = "accept da down dry-run mark-applied mark-pending new redo status to",
             .toChild = true,
             .check = checkAwait},
    FlagSpec{.name = "baseline",
             .kind = ValueKind::kText,
             .field = &Flags::baseline,
             .help = "Record every built-in migration up to VERSION as applied without running it, "
                     "on a database that records none yet, once its catalogue matches what they "
                     "make (needs -reason)",
             .valueName = "VERSION",
             .selects = Mode::kBaseline,
             .conflicts = "accept await da down mark-applied mark-pending new redo status to verify",
             .toChild = true},
    FlagSpec{.name = "canary",
             .kind = ValueKind::kCount,
             .field = &Flags::canary,
             .help = "Run the first N runs of the fleet alone first, and start no other when any "
                     "of them fails",
             .valueName = "N",
             .defaultValue = "0",
             .conflicts = "new",
             .minimum = 0},
    FlagSpec{.name = "da",
             .kind = ValueKind::kBool,
             .field = &Flags::downAllFlag,
             .help = "Rollback all migrations",
             .selects = Mode::kDownAll,
             .toChild = true,
             .aliases = "downall"},
    FlagSpec{.name = "down",
             .kind = ValueKind::kBool,
             .field = &Flags::downFlag,
             .help = "Rollback the last migration instead of applying",
             .selects = Mode::kDown,
             .toChild = true,
             .aliases = "rollback"},
    FlagSpec{.name = "dry-run",
             .kind = ValueKind::kBool,
             .field = &Flags::dryRunFlag,
             .help = "Print each migration the command would run with its SQL, and change nothing",
             .conflicts = "status new",
             .toChild = true,
             .aliases = "dryrun plan"},
    FlagSpec{.name = "env",
             .kind = ValueKind::kText,
             .field = &Flags::envFiles,
             .help = "Comma-separated list of .env files (e.g., .env-sqlite,.env-pg)",
             .valueName = "FILES",
             .completion = Completion::kFileList},
    FlagSpec{.name = "force",
             .kind = ValueKind::kBool,
             .field = &Flags::forceFlag,
             .help = "With -baseline: record even when the catalogue differs; the history row says "
                     "so",
             .toChild = true,
             .check = checkForce},
    FlagSpec{.name = "format",
             .kind = ValueKind::kChoice,
             .field = &Flags::format,
             .help = "How -status, -dry-run, -redo, the marks, -baseline, -verify and -lint print: text, or one JSON "
                     "object per database (with -lint, per finding)",
             .defaultValue = "text",
             .choices = "text json",
             .toChild = true,
             .completion = Completion::kChoices,
             .check = checkFormat},
    FlagSpec{.name = "help",
             .kind = ValueKind::kBool,
             .field = &Flags::helpFlag,
             .help = "Print this help: flags, env-file keys, settings and exit statuses",
             .selects = Mode::kHelp,
             .shortName = "h"},
    FlagSpec{.name = "jobs",
             .kind = ValueKind::kCount,
             .field = &Flags::jobs,
             .help = "Number of env files to run at once",
             .valueName = "N",
             .defaultValue = "1",
             .minimum = 1},
    FlagSpec{.name = "lint",
             .kind = ValueKind::kBool,
             .field = &Flags::lintFlag,
             .help = "Check the built-in migrations, or the files named after the flags, for "
                     "statements that cannot apply, block a table or break the running "
                     "application; touches no database; exit 5 on an error",
             .selects = Mode::kLint,
             .conflicts =
                 "accept await da down dry-run env mark-applied mark-pending new redo status to",
             .aliases = "check"},
    FlagSpec{.name = "mark-applied",
             .kind = ValueKind::kText,
             .field = &Flags::markApplied,
             .help = "Record the pending migration VERSION as applied without running it (needs "
                     "-reason)",
             .valueName = "VERSION",
             .selects = Mode::kMarkApplied,
             .conflicts = "accept await da down mark-pending new redo status to",
             .toChild = true,
             .check = checkReason},
    FlagSpec{.name = "mark-pending",
             .kind = ValueKind::kText,
             .field = &Flags::markPending,
             .help = "Remove the record of the applied migration VERSION without running its down "
                     "block (needs -reason)",
             .valueName = "VERSION",
             .selects = Mode::kMarkPending,
             .conflicts = "accept await da down mark-applied new redo status to",
             .toChild = true,
             .check = checkReason},
    FlagSpec{.name = "max-failures",
             .kind = ValueKind::kCount,
             .field = &Flags::maxFailures,
             .help = "Start no further run of the fleet once K runs have failed; 0 sets no limit",
             .valueName = "K",
             .defaultValue = "0",
             .conflicts = "new",
             .minimum = 0},
    FlagSpec{.name = "new",
             .kind = ValueKind::kText,
             .field = &Flags::newMigration,
             .help = "Create a new migration file with the given name",
             .valueName = "NAME",
             .selects = Mode::kNew,
             .aliases = "create"},
    FlagSpec{.name = "reason",
             .kind = ValueKind::kText,
             .field = &Flags::reason,
             .help = "Why a -mark-applied, -mark-pending, -accept or -baseline is made, kept in the "
                     "history",
             .valueName = "TEXT",
             .toChild = true,
             .check = checkReason},
    FlagSpec{.name = "redo",
             .kind = ValueKind::kBool,
             .field = &Flags::redoFlag,
             .help = "Roll back the latest applied migration and apply it again, under one lock",
             .selects = Mode::kRedo,
             .conflicts = "accept await da down mark-applied mark-pending new status to",
             .toChild = true},
    FlagSpec{.name = "shard",
             .kind = ValueKind::kText,
             .field = &Flags::shard,
             .help = "Run only shard I of N of the env files (or tenant schemas), counted from 0, "
                     "as a Kubernetes Indexed Job's pods split a fleet (default: TARNIX_SHARD)",
             .valueName = "I/N",
             .conflicts = "new",
             .check = checkShard},
    FlagSpec{.name = "status",
             .kind = ValueKind::kBool,
             .field = &Flags::statusFlag,
             .help = "Print which migrations are applied and which are pending; exit 3 when any is "
                     "pending",
             .selects = Mode::kStatus,
             .conflicts = "down da new",
             .toChild = true},
    FlagSpec{.name = "to",
             .kind = ValueKind::kText,
             .field = &Flags::toVersion,
             .help = "Apply the pending migrations up to and including VERSION; with -down, roll "
                     "back every migration newer than VERSION (0: all)",
             .valueName = "VERSION",
             .conflicts = "da new status",
             .toChild = true,
             .aliases = "target",
             .check = checkTarget},
    FlagSpec{.name = "verify",
             .kind = ValueKind::kBool,
             .field = &Flags::verifyFlag,
             .help = "Prove that each migration's down restores the catalogue its up changed, on a "
                     "scratch database made and dropped for the run (TARNIX_VERIFY_URL names "
                     "one); exit 6 at the first that does not",
             .selects = Mode::kVerify,
             .conflicts = "accept await da down dry-run mark-applied mark-pending new redo status to",
             .toChild = true},
    FlagSpec{.name = "version",
             .kind = ValueKind::kBool,
             .field = &Flags::versionFlag,
             .help = "Print the program's version and exit",
             .selects = Mode::kVersion},
};

// The words of a space-separated list.
std::vector<std::string_view> words(std::string_view list) {
  // The views point into the text of `list`, which must outlive the result. Several spaces in a
  // row give no empty words, and an empty list gives no words at all.
  std::vector<std::string_view> out;
  while (!list.empty()) {
    size_t space = list.find(' ');
    std::string_view w = list.substr(0, space);
    if (!w.empty()) out.push_back(w);
    // This must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would add the last word without end.
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return out;
}

// Compares whole words, so "text json" does not contain tex. An empty word is in no list, since
// words() yields none; this is how ParseFlags comes to refuse -format= with nothing after it.
bool contains(std::string_view list, std::string_view word) {
  std::vector<std::string_view> ws = words(list);
  return std::find(ws.begin(), ws.end(), word) != ws.end();
}

// Matches the name or the short name exactly, case included. Aliases do not count: -rollback is
// unknown here, and nearestFlag then uses the alias to suggest -down. The pointer leads into the
// static table, so it stays valid.
const FlagSpec* findFlag(std::string_view name) {
  for (const FlagSpec& f : kFlags) {
    if (f.name == name || (!f.shortName.empty() && f.shortName == name)) return &f;
  }
  return nullptr;
}

// Takes just these spellings: tRUE, yes and an empty string give nullopt. Callers must tell
// nullopt from a parsed false.
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return std::nullopt;
}

// from_chars has to use up the whole text: 3x stops early and gives nullopt, as do +3, a leading
// space and a number too large for int. -1 does parse, and ParseFlags then holds it against the
// flag's minimum.
std::optional<int> parseInt(std::string_view v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Whether the flag holds something other than its value without the flag.
bool isSet(const Flags& flags, const FlagSpec& f) {
  // The type of the field picks the comparison. A boolean is set when it is true, so -down=false
  // is the same as no -down.
  if (auto* b = std::get_if<bool Flags::*>(&f.field)) return flags.**b;
  if (auto* n = std::get_if<int Flags::*>(&f.field)) {
    // A count is compared with the default in the table: -jobs 1 is not set, -jobs 4 is. An entry
    // without a default is compared with 0.
    return flags.**n != parseInt(f.defaultValue).value_or(0);
  }
  // With an empty default, any text at all counts as set.
  return flags.*std::get<std::string Flags::*>(f.field) != f.defaultValue;
}

// The flag as a child run is given it: "-down", "-to=2026...".
std::string asArgument(const Flags& flags, const FlagSpec& f) {
  std::string arg = "-" + std::string(f.name);
  // ChildFlags asks isSet first, so a boolean that gets here is true and its bare name says so.
  if (std::holds_alternative<bool Flags::*>(f.field)) return arg;
  if (auto* n = std::get_if<int Flags::*>(&f.field)) return arg + "=" + std::to_string(flags.**n);
  // Name and value stay in one argument. ParseFlags splits at the first equals sign, so a reason
  // such as a=b comes through whole.
  return arg + "=" + flags.*std::get<std::string Flags::*>(f.field);
}

// Ends a parse with exit status 2, the command-line error of kExitStatuses. It adds the line feed
// and the usage itself, so callers pass a line without one. The flags read so far stay in the
// result.
ParseResult failure(ParseResult r, std::string_view line, std::string_view program) {
  r.exitStatus = 2;
  r.message = std::string(line) + "\n" + Usage(program);
  return r;
}

// The number of single-character edits, an exchange of two neighbours
// counting as one, that turn `a` into `b`.
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. Row 0
  // and column 0 stand for the empty beginnings, which is why the table is one larger than each
  // word.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two characters are exchanged. For donw and down the three edits above give
      // d[4][4] = 2, but d[2][2] + 1 gives 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The flag that `word` most resembles: the flag of that name or alias, one
// that starts with it, or the nearest by a small edit distance. Empty when
// none is near.
std::string_view nearestFlag(std::string_view word) {
  // The names and aliases in the table are lower case, so -DOWN can still lead to down.
  const std::string w = base::AsciiLower(word);
  if (w.empty()) return {};
  for (const FlagSpec& f : kFlags) {
    // An exact name or alias is sought through the whole table before anything is guessed:
    // rollback gives down, plan gives dry-run.
    if (f.name == w || f.shortName == w || contains(f.aliases, w)) return f.name;
  }
  // A beginning: the first flag it begins, or for a single letter the one
  // flag it begins ("-d" could be -da or -down).
  std::vector<std::string_view> begun;
  for (const FlagSpec& f : kFlags) {
    if (f.name.starts_with(w)) begun.push_back(f.name);
  }
  // sta gives status. Of several matches the first in table order is taken, so ma gives
  // mark-applied. A lone b gives baseline, while a lone d begins three names and goes on to the
  // distances.
  if (!begun.empty() && (w.size() >= 2 || begun.size() == 1)) return begun.front();
  std::string_view best;
  size_t bestDistance = std::numeric_limits<size_t>::max();
  for (const FlagSpec& f : kFlags) {
    // Names of up to three letters allow one edit, longer ones two. The limit comes from the
    // flag's name even when an alias is compared.
    const size_t limit = f.name.size() <= 3 ? 1 : 2;
    std::vector<std::string_view> candidates = words(f.aliases);
    candidates.push_back(f.name);
    for (std::string_view candidate : candidates) {
      const size_t d = editDistance(w, candidate);
      // The last condition keeps a very short word from matching through edits alone: d is one
      // edit from da, but 1 < 1 fails. The strict comparison with bestDistance leaves a tie to the
      // earlier flag.
      if (d <= limit && d < bestDistance && d < w.size()) {
        best = f.name;
        bestDistance = d;
      }
    }
  }
  return best;
}

// Empty when no flag is near, which callers use to leave the hint out.
std::string suggestion(std::string_view word) {
  std::string_view flag = nearestFlag(word);
  if (flag.empty()) return {};
  return "did you mean -" + std::string(flag) + "?";
}

// A plain argument: the program takes flags only, so every word is a
// mistake. `afterBool` is the boolean flag just before it, if any, for the
// common "-down false"; `afterDashes` says that a lone "--" came before it.
std::string strayWord(std::string_view word, const FlagSpec* afterBool, bool afterDashes) {
  std::string line = "unexpected argument \"" + std::string(word) + "\"";
  if (afterDashes) {
    line += " after --";
    // Behind a lone -- even -down is read as a plain word, so the message names the order instead
    // of suggesting a flag.
    if (word.starts_with('-')) return line + ": flags must come before --";
  }
  // Asks whether the word reads as a boolean, not what its value is, so false counts too. It has
  // to come before the suggestion: after -down, a lone t would otherwise be answered with -to, the
  // one flag it begins.
  if (afterBool != nullptr && parseBool(word)) {
    return line + ": a boolean flag takes its value after an equals sign, as in -" +
           std::string(afterBool->name) + "=" + std::string(word);
  }
  if (std::string hint = suggestion(word); !hint.empty()) return line + ": " + hint;
  // The words other tools take for their default command.
  if (contains("up apply migrate run", base::AsciiLower(word))) {
    return line +
           ": migrate applies the pending migrations when run without -down, -da or "
           "-status; leave the word out";
  }
  return line + ": migrate takes flags only (see -help)";
}

// The cross-flag rules of the table: conflicts and each flag's own check.
std::string checkCombination(const Flags& flags) {
  for (const FlagSpec& f : kFlags) {
    // A flag that is not set neither clashes nor is checked, so -down=false goes with -status.
    if (!isSet(flags, f)) continue;
    std::vector<std::string_view> clash;
    // It is enough for one flag of a pair to list the other, since the list of each set flag is
    // read: -down lists none, but -down -status is caught at -status. The words must be flag
    // names, because findFlag knows no aliases and an unknown word is passed over.
    for (std::string_view other : words(f.conflicts)) {
      const FlagSpec* o = findFlag(other);
      if (o != nullptr && isSet(flags, *o)) clash.push_back(other);
    }
    if (!clash.empty()) {
      // The message names the whole conflict list, not just the flags that clash: -down -status
      // gives "-status cannot be combined with -down, -da or -new".
      std::vector<std::string_view> all = words(f.conflicts);
      std::string line = "-" + std::string(f.name) + " cannot be combined with ";
      for (size_t i = 0; i < all.size(); ++i) {
        if (i > 0) line += i + 1 == all.size() ? " or " : ", ";
        line += "-" + std::string(all[i]);
      }
      return line;
    }
    // A flag's own check comes after its conflicts, and the first complaint in table order ends
    // the search.
    if (f.check != nullptr) {
      if (std::string err = f.check(flags); !err.empty()) return err;
    }
  }
  return {};
}

// Settings read from the environment (an env file may export them too).
struct Setting {
  // Both members are views, so the text they point to must outlive the row. The literals of
  // kExitStatuses do; the rows built from other tables depend on the text of those tables.
  std::string_view name;
  std::string_view help;
};


// These rows are text for HelpText and set no status themselves. failure, for one, writes its 2 on
// its own, so the rows and the code must be kept equal by hand.
constexpr std::array kExitStatuses{
    Setting{"0", "everything done"},
    Setting{"1", "an error; with -env, when any env file failed (the others still run)"},
    Setting{"2", "a command-line error"},
    Setting{"3",
            "with -status: nothing failed, but some migration is pending; with -await: the time "
            "ran out first"},
    Setting{"4",
            "with -status or -await: an applied migration differs from the text it was applied "
            "with (wins over 3)"},
    Setting{"5", "with -lint: a finding of level error (with TARNIX_LINT=strict, or a warning)"},
    Setting{"6", "with -verify: a down that does not restore the catalogue, a down that fails, or "
                 "an up that fails (also when applied again after its down)"},
};

std::string section(std::string_view title, std::span<const Setting> rows) {
  // The longest name sets the column, so width - s.name.size() cannot drop below 0. The exit
  // statuses are all one character wide, which leaves 1 - 1 + 2 = 2 spaces before each text.
  size_t width = 0;
  for (const Setting& s : rows) width = std::max(width, s.name.size());
  std::string out = "\n" + std::string(title) + ":\n";
  for (const Setting& s : rows) {
    out += "  " + std::string(s.name) + std::string(width - s.name.size() + 2, ' ') +
           std::string(s.help) + "\n";
  }
  return out;
}

// The rows of the env-file keys' table.
std::vector<Setting> envFileKeys() {
  std::vector<Setting> rows;
  for (const EnvFileKey& k : EnvFileKeyTable()) rows.push_back(Setting{k.name, k.help});
  return rows;
}

// The rows of the settings table that a run reads them through.
std::vector<Setting> environmentSettings() {
  std::vector<Setting> rows;
  for (const SettingSpec& s : SettingTable()) rows.push_back(Setting{s.name, s.help});
  return rows;
}

}  // namespace

// A view of the static table, not a copy, so it stays valid for the whole run.
std::span<const FlagSpec> FlagTable() { return kFlags; }

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagSpec& f : kFlags) {
    out += "  -" + std::string(f.name);
    // The name of the value wins over the choices, and a boolean has neither and shows its bare
    // name. For -format the list "text json" is shown as text|json.
    if (!f.valueName.empty()) {
      out += " " + std::string(f.valueName);
    } else if (f.kind == ValueKind::kChoice) {
      std::string choices(f.choices);
      std::replace(choices.begin(), choices.end(), ' ', '|');
      out += " " + choices;
    }
    out += "\n    \t" + std::string(f.help);
    if (!f.defaultValue.empty()) out += " (default " + std::string(f.defaultValue) + ")";
    out += "\n";
  }
  return out;
}

// Usage alone is what failure prints after an error; the sections behind it appear only here.
std::string HelpText(std::string_view program) {
  return Usage(program) + section("Env-file keys", envFileKeys()) +
         section("Settings (environment)", environmentSettings()) +
         section("Exit status", kExitStatuses);
}

// Reads the arguments from left to right and returns through failure at the first bad flag. A flag
// given twice keeps its last value. Words that are not flags are judged only after the loop, since
// -lint may still follow them, and the rules between flags come last, when all values are known.
ParseResult ParseFlags(const std::vector<std::string>& args, std::string_view program) {
  ParseResult r;
  const FlagSpec* lastBool = nullptr;  // a boolean flag given without "=" just before
  // What to say of the first argument that is not a flag, unless -lint
  // takes it as a file to read.
  std::optional<std::string> stray;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      // Only the first stray word is described. All words after -- become files, even those that
      // start with a dash.
      if (i + 1 < args.size() && !stray) stray = strayWord(args[i + 1], nullptr, true);
      r.flags.files.insert(r.flags.files.end(), args.begin() + static_cast<long>(i) + 1,
                           args.end());
      break;
    }
    // An empty argument and a lone - count as plain words too. lastBool is still set here only if
    // the argument just before was a boolean without a value, as in -down false.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!stray) stray = strayWord(arg, lastBool, false);
      r.flags.files.push_back(std::string(arg));
      lastBool = nullptr;
      continue;
    }
    lastBool = nullptr;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view body = arg.substr(dashes);
    // One dash or two make no difference, but ---down and -=x are refused here, so the name looked
    // up below is not empty.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure(std::move(r), "bad flag syntax: " + std::string(arg), program);
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // `value` tells -to= from -to: the first has a value that is empty, which is refused below,
    // and the second has none and takes the next argument.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagSpec* def = findFlag(name);
    if (def == nullptr) {
      std::string line = "flag provided but not defined: -" + std::string(name);
      if (std::string hint = suggestion(name); !hint.empty()) line += " (" + hint + ")";
      return failure(std::move(r), line, program);
    }
    const std::string shown = "-" + std::string(def->name);
    // A boolean takes a value only after an equals sign, not from the next argument. In -down
    // false the word false therefore becomes a stray, and lastBool lets strayWord explain it.
    if (def->kind == ValueKind::kBool) {
      bool b = true;
      if (value) {
        std::optional<bool> parsed = parseBool(*value);
        if (!parsed) {
          return failure(std::move(r),
                         "invalid boolean value \"" + std::string(*value) + "\" for " +
                             std::string(arg.substr(0, dashes)) + std::string(name) +
                             ": parse error",
                         program);
        }
        b = *parsed;
      } else {
        lastBool = def;
      }
      // std::get throws when the entry's field is of another type, so `kind` and `field` must
      // agree in the table: a bool member for kBool, an int for kCount, a std::string for the
      // others.
      r.flags.*std::get<bool Flags::*>(def->field) = b;
      // Help ends the parsing: whatever follows, the user asked what to type.
      if (def->selects == Mode::kHelp && b) return r;
      continue;
    }
    // The next argument is taken whatever it looks like: -to -down stores "-down" as the version
    // and leaves downFlag alone. This is also how -canary -1 gets as far as the test of the
    // minimum.
    if (!value) {
      if (i + 1 >= args.size()) {
        return failure(std::move(r), "flag needs an argument: " + shown, program);
      }
      value = args[++i];
    }
    switch (def->kind) {
      case ValueKind::kCount: {
        std::optional<int> n = parseInt(*value);
        // -jobs x is a parse error, while -jobs 0 parses and is answered with "must be 1 or more".
        if (!n || *n < def->minimum) {
          return failure(std::move(r),
                         "invalid value \"" + std::string(*value) + "\" for flag " + shown + ": " +
                             (n ? "must be " + std::to_string(def->minimum) + " or more"
                                : std::string("parse error")),
                         program);
        }
        r.flags.*std::get<int Flags::*>(def->field) = *n;
        break;
      }
      case ValueKind::kChoice:
        if (!contains(def->choices, *value)) {
          std::string allowed;
          std::vector<std::string_view> ws = words(def->choices);
          for (size_t k = 0; k < ws.size(); ++k) {
            if (k > 0) allowed += k + 1 == ws.size() ? " or " : ", ";
            allowed += std::string(ws[k]);
          }
          return failure(std::move(r),
                         "invalid value \"" + std::string(*value) + "\" for flag " + shown +
                             ": must be " + allowed,
                         program);
        }
        r.flags.*std::get<std::string Flags::*>(def->field) = std::string(*value);
        break;
      default:
        // isSet could not tell an empty text from a flag that was not given, so an empty value is
        // refused unless the entry allows it.
        if (value->empty() && !def->allowEmpty) {
          return failure(std::move(r), "flag needs a non-empty value: " + shown, program);
        }
        r.flags.*std::get<std::string Flags::*>(def->field) = std::string(*value);
        break;
    }
  }
  // Only after the loop is it known whether -lint was given, so a.sql -lint works as well as -lint
  // a.sql. Without it the stray word ends the parse, even next to -version.
  if (stray && !r.flags.lintFlag) return failure(std::move(r), *stray, program);
  // Returns before the combination rules, so -version -down -status is accepted.
  if (r.flags.versionFlag) return r;
  if (std::string err = checkCombination(r.flags); !err.empty()) {
    return failure(std::move(r), err, program);
  }
  return r;
}

// The lowest Mode among the set flags wins, so the order of the enum is the order of precedence.
// kApply is the start value and the result when no set flag selects a mode; a mode placed after it
// in the enum could not win.
Mode ModeOf(const Flags& flags) {
  Mode mode = Mode::kApply;
  for (const FlagSpec& f : kFlags) {
    if (f.selects && isSet(flags, f) && *f.selects < mode) mode = *f.selects;
  }
  return mode;
}

// Passes on only the set flags marked toChild, in table order: -to 5 -down gives -down, -to=5. The
// flags that steer the fleet, -env, -jobs, -canary, -max-failures and -shard, are not marked and
// stay with the parent.
std::vector<std::string> ChildFlags(const Flags& flags) {
  std::vector<std::string> out;
  for (const FlagSpec& f : kFlags) {
    if (f.toChild && isSet(flags, f)) out.push_back(asArgument(flags, f));
  }
  return out;
}

// Writes a shell function that first looks at the word before the cursor: if that is a flag with a
// value, its case arm fills COMPREPLY and returns. Otherwise the function reaches the end and
// offers the flag names.
std::string BashCompletion() {
  std::string out =
      "# bash completion for migrate: its flags, with one dash or two, and the values\n"
      "# of the flags that take some. Generated from the program's table of flags\n"
      "# (BashCompletion in cmd/migrate/flags.cpp); a test keeps the two equal.\n"
      "_migrate() {\n"
      "  local cur prev\n"
      "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  case \"$prev\" in\n";
  auto patterns = [](const FlagSpec& f) {
    return "-" + std::string(f.name) + " | --" + std::string(f.name);
  };
  std::string noValue;
  for (const FlagSpec& f : kFlags) {
    // A boolean takes no value from the next word, so it gets no arm and the flag names are
    // offered after it.
    if (f.kind == ValueKind::kBool) continue;
    switch (f.completion) {
      case Completion::kFileList:
        // With .env-a,.en typed, the script sets head to ".env-a," and last to ".en", matches
        // files against last alone and puts head back on each match, since the shell replaces the
        // whole word. IFS is a line feed there so that a name with spaces stays in one piece.
        out += "    " + patterns(f) +
               ")\n"
               "      # Complete the last name of the list; keep the names before it.\n"
               "      local head=\"\" last=\"$cur\"\n"
               "      if [[ \"$cur\" == *,* ]]; then\n"
               "        head=\"${cur%,*},\"\n"
               "        last=\"${cur##*,}\"\n"
               "      fi\n"
               "      local IFS=$'\\n'\n"
               "      COMPREPLY=($(compgen -f -- \"$last\"))\n"
               "      local i\n"
               "      for i in \"${!COMPREPLY[@]}\"; do\n"
               "        COMPREPLY[i]=\"$head${COMPREPLY[i]}\"\n"
               "      done\n"
               "      compopt -o filenames 2>/dev/null\n"
               "      return 0\n"
               "      ;;\n";
        break;
      case Completion::kChoices:
        out += "    " + patterns(f) + ")\n      COMPREPLY=($(compgen -W \"" +
               std::string(f.choices) + "\" -- \"$cur\"))\n      return 0\n      ;;\n";
        break;
      case Completion::kNone:
        // These flags share one arm, written after the loop. It offers nothing and returns, so no
        // flag name is proposed where a version or a count belongs.
        noValue += (noValue.empty() ? "" : " | ") + patterns(f);
        break;
    }
  }
  // Without such a flag the arm would have no pattern, which is a syntax error in the shell.
  if (!noValue.empty()) {
    out += "    " + noValue +
           ")\n"
           "      # A value of the user's own.\n"
           "      COMPREPLY=()\n"
           "      return 0\n"
           "      ;;\n";
  }
  // Two lists are needed because compgen -W offers only words that begin with what was typed: --st
  // matches nothing in the list with single dashes.
  std::string one, two;
  for (const FlagSpec& f : kFlags) {
    one += (one.empty() ? "-" : " -") + std::string(f.name);
    two += (two.empty() ? "--" : " --") + std::string(f.name);
  }
  out +=
      "  esac\n"
      "  local flags=\"" +
      one +
      "\"\n"
      "  if [[ \"$cur\" == --* ]]; then\n"
      "    flags=\"" +
      two +
      "\"\n"
      "  fi\n"
      "  COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "  return 0\n"
      "}\n"
      "complete -F _migrate migrate\n";
  return out;
}

// Gives one name more than there are commas, untrimmed and with empty ones kept: "a,,b" gives a,
// an empty name and b, and "a," ends with an empty name.
std::vector<std::string> parseEnvFiles(std::string_view envFiles) {
  std::vector<std::string> names;
  // Without this return an empty text would give one empty name instead of none.
  if (envFiles.empty()) return names;
  size_t start = 0;
  while (true) {
    size_t comma = envFiles.find(',', start);
    if (comma == std::string_view::npos) {
      names.emplace_back(envFiles.substr(start));
      return names;
    }
    names.emplace_back(envFiles.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace tarnix::cli
