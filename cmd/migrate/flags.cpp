#include "cmd/migrate/flags.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

namespace tarnix::cli {
namespace {

enum class Kind { kBool, kText, kInt };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultValue = {};  // shown in the usage when not empty
};

// In the order the usage text lists them.
constexpr std::array<FlagDef, 7> kFlags{{
    {"da", Kind::kBool, "Rollback all migrations"},
    {"down", Kind::kBool, "Rollback the last migration instead of applying"},
    {"env", Kind::kText, "Comma-separated list of .env files (e.g., .env-sqlite,.env-pg)"},
    {"jobs", Kind::kInt, "Number of env files to run at once", "1"},
    {"new", Kind::kText, "Create a new migration file with the given name"},
    {"status", Kind::kBool,
     "Print which migrations are applied and which are pending; exit 3 when any is pending"},
    {"version", Kind::kBool, "Print the program's version and exit"},
}};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return std::nullopt;
}

// `v` as a decimal count of at least `min`, or nullopt.
std::optional<int> parseCount(std::string_view v, int min = 1) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < min) return std::nullopt;
  return n;
}

void store(Flags& flags, std::string_view name, bool b, const std::string& text) {
  if (name == "da")
    flags.downAllFlag = b;
  else if (name == "down")
    flags.downFlag = b;
  else if (name == "env")
    flags.envFiles = text;
  else if (name == "new")
    flags.newMigration = text;
  else if (name == "status")
    flags.statusFlag = b;
  else if (name == "version")
    flags.versionFlag = b;
}

ParseResult failure(ParseResult r, std::string_view line, std::string_view program) {
  r.exitStatus = 2;
  r.message = std::string(line) + "\n" + Usage(program);
  return r;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -" + std::string(f.name);
    if (f.kind == Kind::kText) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t" + std::string(f.help);
    if (!f.defaultValue.empty()) out += " (default " + std::string(f.defaultValue) + ")";
    out += "\n";
  }
  return out;
}

ParseResult ParseFlags(const std::vector<std::string>& args, std::string_view program) {
  ParseResult r;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag, "-" included
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure(std::move(r), "bad flag syntax: " + std::string(arg), program);
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        r.exitStatus = 0;
        r.message = Usage(program);
        return r;
      }
      return failure(std::move(r), "flag provided but not defined: -" + std::string(name), program);
    }
    if (def->kind == Kind::kBool) {
      bool b = true;
      if (value) {
        std::optional<bool> parsed = parseBool(*value);
        if (!parsed) {
          return failure(std::move(r),
                         "invalid boolean value \"" + std::string(*value) + "\" for -" +
                             std::string(name) + ": parse error",
                         program);
        }
        b = *parsed;
      }
      store(r.flags, name, b, "");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return failure(std::move(r), "flag needs an argument: -" + std::string(name), program);
      }
      value = args[++i];
    }
    if (def->kind == Kind::kInt) {
      std::optional<int> n = parseCount(*value);
      if (!n) {
        return failure(
            std::move(r),
            "invalid value \"" + std::string(*value) + "\" for flag -" + std::string(name) + ": " +
                (parseCount(*value, std::numeric_limits<int>::min()) ? "must be 1 or more"
                                                                     : "parse error"),
            program);
      }
      r.flags.jobs = *n;
      continue;
    }
    store(r.flags, name, false, std::string(*value));
  }
  if (r.flags.versionFlag) return r;
  const Flags& f = r.flags;
  if (f.statusFlag && (f.downFlag || f.downAllFlag || !f.newMigration.empty())) {
    return failure(std::move(r), "-status cannot be combined with -down, -da or -new", program);
  }
  return r;
}

std::vector<std::string> parseEnvFiles(std::string_view envFiles) {
  std::vector<std::string> names;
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
