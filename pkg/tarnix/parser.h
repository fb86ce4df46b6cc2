// The migration file format: sections of an up block and a down block, cut
// at "-- migrate:up" / "-- migrate:down" marker lines, each block with the
// options written on its marker line. Pure text processing over bytes, with
// no state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tarnix {

class ParsedMigrationOptions {
 public:
  virtual ~ParsedMigrationOptions() = default;
  // Whether the block runs inside a database transaction.
  virtual bool Transaction() const = 0;
  // The lock timeout the block asks for (lock_timeout:DURATION), in place
  // of the session's; nullopt without one. A value that is no duration, or
  // a negative one, fails with "invalid lock_timeout \"VALUE\": REASON".
  virtual base::Result<std::optional<std::chrono::nanoseconds>> LockTimeout() const {
    return std::nullopt;
  }
};

// The one implementation: option name -> value. Transaction() is false iff
// the map holds "transaction" with the value exactly "false".
class migrationOptions final : public ParsedMigrationOptions {
 public:
  migrationOptions() = default;
  explicit migrationOptions(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  bool Transaction() const override;
  base::Result<std::optional<std::chrono::nanoseconds>> LockTimeout() const override;
  const std::map<std::string, std::string>& Values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

struct ParsedMigration {
  std::string Up;  // the up block, marker line included
  std::shared_ptr<const ParsedMigrationOptions> UpOptions;
  std::string Down;  // the down block, marker line included
  std::shared_ptr<const ParsedMigrationOptions> DownOptions;
  // Where the blocks start in the parsed text, so that an error can point
  // into the file: byte offsets and 1-based line numbers of the marker lines.
  size_t UpOffset = 0;
  int UpLine = 1;
  size_t DownOffset = 0;
  int DownLine = 1;
};

// The sections of `contents`, in file order, or one of the four parse errors
// (returned unwrapped). A successful parse yields at least one section.
base::Result<std::vector<ParsedMigration>> parseMigrationContents(std::string_view contents);

}  // namespace tarnix
