// Helpers for the front end's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/fs.h"

namespace tarnix::cli {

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
