// Small helpers shared by the end-to-end tests of the built binary: the
// embedded migration files as the source tree holds them, and the
// normalisation of the timings that the progress lines carry, so whole
// outputs can be compared exactly.
#pragma once

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tarnix::e2e {

// The source tree the test was built from (a compile definition of the test
// targets, so it holds also where the test environment lacks
// TARNIX_SOURCE_DIR).
inline std::string SourceTree() { return TARNIX_SOURCE_TREE; }

// The file names of db/<dialect>/migrations/*.sql in the source tree, in
// name order: the set the binary embeds.
inline std::vector<std::string> MigrationFiles(const std::string& dialect) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(SourceTree() + "/db/" + dialect + "/migrations", ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".sql")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The version of a migration file: its leading run of digits.
inline std::string VersionOf(const std::string& file) {
  size_t n = 0;
  while (n < file.size() && file[n] >= '0' && file[n] <= '9') ++n;
  return file.substr(0, n);
}

// Replaces the duration at the end of every "Applied: ... in D" and
// "Rolled back: ... in D" line by `placeholder`. A text after " in " that is
// not a well-formed duration stays, so a broken duration still shows up as a
// difference.
inline std::string NormalizeDurations(const std::string& out,
                                      const std::string& placeholder = "<dur>") {
  static const std::regex kDuration(
      R"(-?(0s|[0-9]+(\.[0-9]+)?(ns|µs|ms)|([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?s))");
  std::istringstream in(out);
  std::string result, line;
  while (std::getline(in, line)) {
    if (line.starts_with("Applied: ") || line.starts_with("Rolled back: ")) {
      size_t at = line.rfind(" in ");
      if (at != std::string::npos && std::regex_match(line.substr(at + 4), kDuration)) {
        line = line.substr(0, at + 4) + placeholder;
      }
    }
    result += line;
    if (!in.eof()) result += '\n';
  }
  return result;
}

// The messages of the log lines on standard error `err`, without their date
// and time; a line without that prefix fails the test and is kept whole.
inline std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> messages;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kPrefix)) << "log line without prefix: " << line;
    messages.push_back(m.empty() ? line : m.suffix().str());
  }
  return messages;
}

}  // namespace tarnix::e2e
