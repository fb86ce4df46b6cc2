/*
 * Judges a statement by its leading words alone, then carries that answer up from one statement to
 * a block of SQL and to the sections of a parsed file. Each search stops at its first hit and
 * returns where it was found.
 */
#include "pkg/tarnix/transaction_guard.h"

namespace tarnix {

std::string TransactionEndWord(std::string_view statement, base::SqlDialect dialect) {
  // Three words cover the longest form told apart here, "rollback transaction to".
  const std::vector<std::string> words = base::SqlLeadingWords(statement, dialect, 3);
  if (words.empty()) return "";
  const std::string& first = words[0];
  bool ends = first == "commit" || first == "end" || first == "abort" ||
              (first == "prepare" && words.size() > 1 && words[1] == "transaction");
  if (first == "rollback") {
    // `to` is the index where TO would stand: 2 after an optional WORK or TRANSACTION, else 1.
    // "rollback transaction to a" has "to" at index 2 and keeps the transaction; a bare "rollback"
    // has no word at index 1 and ends it.
    const size_t to = words.size() > 1 && (words[1] == "work" || words[1] == "transaction") ? 2 : 1;
    ends = to >= words.size() || words[to] != "to";
  }
  return ends ? first : "";
}

std::string TransactionEnd::Keyword() const {
  std::string out = word;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<TransactionEnd> FindTransactionEnd(std::string_view block, base::SqlDialect dialect) {
  for (const base::SqlStatementSpan& span : base::SplitSqlStatements(block, dialect)) {
    if (span.Empty()) continue;
    std::string word = TransactionEndWord(block.substr(span.code, span.end - span.code), dialect);
    if (!word.empty()) return TransactionEnd{span, std::move(word)};
  }
  return std::nullopt;
}

std::optional<SectionTransactionEnd> FindTransactionEndInFile(
    const std::vector<ParsedMigration>& sections, bool up, base::SqlDialect dialect) {
  for (size_t i = 0; i < sections.size(); ++i) {
    const ParsedMigration& s = sections[i];
    const ParsedMigrationOptions* options = up ? s.UpOptions.get() : s.DownOptions.get();
    // A section without options is checked as if it ran in the transaction.
    if (options != nullptr && !options->Transaction()) continue;
    if (auto end = FindTransactionEnd(up ? s.Up : s.Down, dialect)) {
      return SectionTransactionEnd{i, std::move(*end)};
    }
  }
  return std::nullopt;
}

}  // namespace tarnix
