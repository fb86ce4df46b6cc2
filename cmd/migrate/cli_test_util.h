// Helpers for the front end's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/base/fs.h"

namespace tarnix::cli {

// Makes `dir` the working directory for the guard's lifetime; the front end
// resolves relative paths (the default database, ./db/schema.sql) there.
class InDir {
 public:
  explicit InDir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~InDir() {
    if (!old_.empty()) (void)::chdir(old_.c_str());
  }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::string old_;
};

// The migrations of an embedded set as the run lists them: "Version FilePath"
// lines in file-name order (the embedded names start with 14-digit versions).
inline std::string SetListing(const base::ReadOnlyFS& fs) {
  std::string out;
  auto entries = fs.ReadDir(".");
  EXPECT_TRUE(entries.has_value());
  if (!entries) return out;
  for (const auto& e : *entries) out += e.name.substr(0, 14) + " " + e.name + "\n";
  return out;
}

}  // namespace tarnix::cli
