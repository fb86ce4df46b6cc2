// The transaction guard: which statements of a migration would end the
// transaction that the migration runs in (COMMIT, END, ABORT, PREPARE
// TRANSACTION, and a ROLLBACK that is not ROLLBACK TO a savepoint). A block
// that runs in the migration's transaction must hold none, or its version
// row would be committed, or rolled back, apart from its work. The engine
// refuses such a file before any of it runs, and the build's check refuses
// it before it is built in; both ask here, so they agree.
//
// Pure functions over the text, read with the dialect's tokenizer: the words
// are read past comments, as the server reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/sql_tokenizer.h"
#include "pkg/tarnix/parser.h"

namespace tarnix {

// The first word of `statement`, in lower case, when the statement ends the
// transaction it runs in; else "".
std::string TransactionEndWord(std::string_view statement, base::SqlDialect dialect);

// A statement of a block that would end the block's transaction.
struct TransactionEnd {
  base::SqlStatementSpan statement;  // offsets into the block
  std::string word;                  // its first word, lower case ("commit")
  // The word as the messages name it, upper case ("COMMIT").
  std::string Keyword() const;
};

// The first statement of `block` that ends the transaction it runs in, or
// none.
std::optional<TransactionEnd> FindTransactionEnd(std::string_view block, base::SqlDialect dialect);

// The first section of a parsed file whose up block (or down block, when
// `up` is false) runs in the migration's transaction and holds a statement
// that would end it; `section` indexes `sections`.
struct SectionTransactionEnd {
  size_t section = 0;
  TransactionEnd end;
};
std::optional<SectionTransactionEnd> FindTransactionEndInFile(
    const std::vector<ParsedMigration>& sections, bool up, base::SqlDialect dialect);

}  // namespace tarnix
