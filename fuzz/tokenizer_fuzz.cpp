// Fuzzes the SQL tokenizer against what its readers rely on, in both
// dialects: the tokens are never empty and cover the input in order; the
// statements do too, each ends with a semicolon token but the last, and no
// token crosses a statement's end; a statement read alone gives the same
// tokens as read within the text, and the same single statement; the
// transaction guard's verdict on a statement is the one a scan of the text's
// own tokens gives. On SQLite the statements end exactly where SQLite's own
// sqlite3_complete says a statement is complete.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/sql_tokenizer.h"
#include "pkg/base/text.h"
#include "pkg/tarnix/transaction_guard.h"

namespace {

using tarnix::base::SqlDialect;
using tarnix::base::SqlStatementSpan;
using tarnix::base::SqlToken;
using tarnix::base::SqlTokenKind;

void check(bool ok) {
  if (!ok) std::abort();
}

// The guard's rule, applied to the words that follow `from` in `tokens`.
bool endsTransaction(std::string_view text, const std::vector<SqlToken>& tokens, size_t from,
                     size_t end) {
  std::vector<std::string> w;
  for (size_t i = from; i < tokens.size() && tokens[i].begin < end && w.size() < 3; ++i) {
    if (tokens[i].IsBlank()) continue;
    if (tokens[i].kind != SqlTokenKind::kWord) break;
    w.push_back(tarnix::base::AsciiLower(tokens[i].Text(text)));
  }
  if (w.empty()) return false;
  if (w[0] == "commit" || w[0] == "end" || w[0] == "abort") return true;
  if (w[0] == "prepare") return w.size() > 1 && w[1] == "transaction";
  if (w[0] != "rollback") return false;
  const size_t to = w.size() > 1 && (w[1] == "work" || w[1] == "transaction") ? 2 : 1;
  return to >= w.size() || w[to] != "to";
}

void checkDialect(std::string_view text, SqlDialect dialect) {
  const std::vector<SqlToken> tokens = tarnix::base::TokenizeSql(text, dialect);
  size_t next = 0;
  for (const SqlToken& t : tokens) {
    check(t.begin == next && t.end > t.begin);
    check(!t.unterminated || t.end == text.size());
    next = t.end;
  }
  check(next == text.size());

  const std::vector<SqlStatementSpan> spans = tarnix::base::SplitSqlStatements(text, dialect);
  size_t k = 0;  // the first token of the current span
  next = 0;
  for (size_t s = 0; s < spans.size(); ++s) {
    const SqlStatementSpan& span = spans[s];
    check(span.begin == next && span.end > span.begin);
    check(span.code >= span.begin && span.code <= span.end);
    next = span.end;
    // The span's tokens: whole tokens of the text, the last a semicolon
    // unless the span is the last one.
    size_t last = k;
    while (last < tokens.size() && tokens[last].end < span.end) ++last;
    check(last < tokens.size() && tokens[last].end == span.end);
    check(s + 1 == spans.size() || tokens[last].kind == SqlTokenKind::kSemicolon);
    size_t code = k;
    while (code <= last && tokens[code].IsBlank()) ++code;
    check(code > last ? span.Empty()
                      : tokens[code].begin == span.code ||
                            (span.Empty() && tokens[code].kind == SqlTokenKind::kSemicolon));

    // Read alone, the statement gives the same tokens and stays one.
    const std::string_view alone = text.substr(span.begin, span.end - span.begin);
    const std::vector<SqlToken> own = tarnix::base::TokenizeSql(alone, dialect);
    check(own.size() == last - k + 1);
    for (size_t i = 0; i < own.size(); ++i) {
      const SqlToken& t = tokens[k + i];
      check(own[i].kind == t.kind && own[i].begin + span.begin == t.begin &&
            own[i].end + span.begin == t.end);
    }
    const std::vector<SqlStatementSpan> again = tarnix::base::SplitSqlStatements(alone, dialect);
    check(again.size() == 1 && again[0].end == alone.size() &&
          again[0].code + span.begin == span.code);

    const std::string word = tarnix::TransactionEndWord(
        text.substr(span.code, span.end - span.code), dialect);
    check(word.empty() == (span.Empty() || !endsTransaction(text, tokens, code, span.end)));
    k = last + 1;
  }
  check(next == text.size());

  // SQLite's own rule, on text it reads to its end: NUL ends its text, and it
  // takes a vertical tab for an operator where its tokenizer sees white space.
  if (dialect != SqlDialect::kSqlite || text.find_first_of(std::string_view("\0\v", 2)) !=
                                            std::string_view::npos) {
    return;
  }
  // Every span but the last ends where SQLite's statement is complete, and
  // none is complete at an earlier semicolon; the last one ends with the text,
  // complete or not.
  for (size_t s = 0; s < spans.size(); ++s) {
    const std::string_view piece = text.substr(spans[s].begin, spans[s].end - spans[s].begin);
    const bool last = s + 1 == spans.size();
    for (size_t semi = piece.find(';'); semi != std::string_view::npos;
         semi = piece.find(';', semi + 1)) {
      const bool atEnd = semi + 1 == piece.size();
      if (last && atEnd) break;
      const std::string prefix(piece.substr(0, semi + 1));
      check((sqlite3_complete(prefix.c_str()) != 0) == atEnd);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDialect(text, SqlDialect::kPostgres);
  checkDialect(text, SqlDialect::kSqlite);
  return 0;
}
