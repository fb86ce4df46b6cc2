// The command line of the migrate program.
//
// ParseFlags reads the flags with the conventional syntax (one or two
// dashes, "-flag=value" or "-flag value" for text flags, booleans true alone
// or with "=value") and never exits: it returns what it parsed, or the exit
// status and the text that main must print to standard error. That keeps the
// parser a pure function the tests can drive case by case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::cli {

struct Flags {
  bool downFlag = false;       // -down: roll back the most recent migration
  bool downAllFlag = false;    // -da: roll back every applied migration
  std::string envFiles{};      // -env: comma-separated env files
  std::string newMigration{};  // -new: name of a migration file to create
  int jobs = 1;                // -jobs: env files run at once (1 or more)
  bool statusFlag = false;     // -status: print each migration's state, change nothing
  bool versionFlag = false;    // -version: print the program's version
};

struct ParseResult {
  Flags flags;
  // Set when the program must stop: 0 after -h/-help, 2 after an error.
  std::optional<int> exitStatus;
  // What to print to standard error before exiting (error line and usage).
  std::string message;
};

// Parses `args`, the arguments after the program name. Parsing stops at the
// first argument that is not a flag or after a lone "--"; the rest is
// ignored. `program` names the program in the usage text. -status together
// with -down, -da or -new is an error (status 2), unless -version is also
// given, which wins over every other flag.
ParseResult ParseFlags(const std::vector<std::string>& args, std::string_view program = "migrate");

// The usage text: the flags in alphabetical order with their help texts.
std::string Usage(std::string_view program = "migrate");

// Splits the -env value at every comma, keeping empty and untrimmed pieces;
// an empty value gives an empty list.
std::vector<std::string> parseEnvFiles(std::string_view envFiles);

}  // namespace tarnix::cli
