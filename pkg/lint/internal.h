// What the linter's rules see of a block: its statements as the project's
// SQL tokenizer cuts them, each a list of tokens with their offsets into the
// migration file, and the schema that the migrations before it built.
// Private to pkg/lint.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/lint/lint.h"

namespace tarnix::lint {

struct Token {
  enum class Kind {
    kWord,    // a keyword or an unquoted identifier
    kQuoted,  // a quoted identifier; text without its quotes
    kString,  // a string literal, dollar-quoted bodies included
    kNumber,
    kPunct,  // one operator or punctuation character: ( ) , ; . = and the rest
  };
  Kind kind = Kind::kWord;
  std::string_view text;
  size_t offset = 0;  // into the file's text
};

struct Statement {
  size_t begin = 0;  // offset of its first token
  size_t end = 0;    // offset just past its last byte
  std::vector<Token> tokens;
};

// The statements of `block`, which starts at byte `offset` of its file,
// without their comments and semicolons. A quote, comment or body that the
// block ends inside sets `error` and its offset.
struct Tokenized {
  std::vector<Statement> statements;
  std::string error;
  size_t errorOffset = 0;
};
Tokenized Tokenize(std::string_view block, size_t offset, Dialect dialect);

// Where an object came from: the file that created it, and whether that
// file is still pending.
struct Origin {
  std::string file;
  bool pending = false;
};

// What the migrations linted so far created. Names are folded as the
// database folds them (unquoted to lower case) and kept without their
// schema.
struct Schema {
  std::map<std::string, Origin> tables;
  std::map<std::string, Origin> columns;      // "table.column"
  std::map<std::string, std::string> indexes;  // index -> table
  std::map<std::string, Origin> indexOrigins;
  // Constraints added NOT VALID that check "column IS NOT NULL":
  // constraint -> "table.column".
  std::map<std::string, std::string> pendingNotNullChecks;
  // "table.column" with a validated CHECK (column IS NOT NULL).
  std::set<std::string> validatedNotNull;
};

}  // namespace tarnix::lint
