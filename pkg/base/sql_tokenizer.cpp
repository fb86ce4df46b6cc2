#include "pkg/base/sql_tokenizer.h"

#include <algorithm>

#include "pkg/base/text.h"

namespace tarnix::base {
namespace {

constexpr size_t npos = std::string_view::npos;

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up are letters to both servers' lexers, whatever the
// encoding, so identifiers may hold any non-ASCII text.
bool isIdentStart(unsigned char c) { return isAsciiLetter(c) || c == '_' || c >= 0x80; }
bool isPostgresIdentCont(unsigned char c) { return isIdentStart(c) || isDigit(c) || c == '$'; }
// A dollar-quote tag is an identifier without dollar signs.
bool isTagCont(unsigned char c) { return isIdentStart(c) || isDigit(c); }
bool isPostgresSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool isPostgresNewline(unsigned char c) { return c == '\n' || c == '\r'; }
bool isSqliteSpace(unsigned char c) { return isPostgresSpace(c) || c == '\v'; }
bool isSqliteIdent(unsigned char c) { return isIdentStart(c) || isDigit(c) || c == '$'; }

bool equalsFolded(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (AsciiLower(word[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

SqlToken SqlTokenizer::make(SqlTokenKind kind, size_t start, size_t end, bool unterminated) {
  end = std::min(end, s_.size());
  i_ = end;
  return SqlToken{kind, start, end, unterminated};
}

bool SqlTokenizer::Next(SqlToken& token) {
  if (i_ >= s_.size()) return false;
  token = dialect_ == SqlDialect::kPostgres ? lexPostgres() : lexSqlite();
  return true;
}

SqlToken SqlTokenizer::blockComment(size_t start, bool nested) {
  int depth = 1;
  size_t k = start + 2;
  while (k < s_.size()) {
    if (nested && at(k) == '/' && at(k + 1) == '*') {
      ++depth;
      k += 2;
    } else if (at(k) == '*' && at(k + 1) == '/') {
      k += 2;
      if (--depth == 0) return make(SqlTokenKind::kBlockComment, start, k);
    } else {
      ++k;
    }
  }
  return make(SqlTokenKind::kBlockComment, start, s_.size(), true);
}

// From the opening quote at `quote` past the closing one, a doubled quote
// standing for one inside.
SqlToken SqlTokenizer::doubledQuote(size_t start, size_t quote, SqlTokenKind kind) {
  const unsigned char q = at(quote);
  size_t k = quote + 1;
  while (k < s_.size()) {
    if (at(k) == q) {
      if (k + 1 < s_.size() && at(k + 1) == q) {
        k += 2;
        continue;
      }
      return make(kind, start, k + 1);
    }
    ++k;
  }
  return make(kind, start, s_.size(), true);
}

SqlToken SqlTokenizer::lexPostgres() {
  const size_t start = i_;
  const unsigned char c = at(start);
  if (isPostgresSpace(c)) {
    size_t k = start;
    while (k < s_.size() && isPostgresSpace(at(k))) ++k;
    return make(SqlTokenKind::kSpace, start, k);
  }
  if (c == '-' && at(start + 1) == '-') {
    size_t k = start;
    while (k < s_.size() && !isPostgresNewline(at(k))) ++k;
    return make(SqlTokenKind::kLineComment, start, k);
  }
  if (c == '/' && at(start + 1) == '*') return blockComment(start, /*nested=*/true);
  if (c == ';') return make(SqlTokenKind::kSemicolon, start, start + 1);
  if (c == '(') return make(SqlTokenKind::kOpenParen, start, start + 1);
  if (c == ')') return make(SqlTokenKind::kCloseParen, start, start + 1);
  if (c == '\'') return postgresString(start, start, /*escapes=*/start == escapeContinues_);
  if (c == '"') return doubledQuote(start, start, SqlTokenKind::kQuotedIdentifier);
  if (c == '$') return postgresDollar(start);
  if (isDigit(c)) {
    // A number directly followed by a letter is one (faulty) token to the
    // server, so that letter cannot start an E'' string or a keyword.
    size_t k = start;
    while (isDigit(at(k))) ++k;
    if (isIdentStart(at(k))) ++k;
    return make(SqlTokenKind::kNumber, start, k);
  }
  if (isIdentStart(c)) return postgresWord(start);
  return make(SqlTokenKind::kOther, start, start + 1);
}

SqlToken SqlTokenizer::postgresWord(size_t start) {
  size_t k = start;
  while (k < s_.size() && isPostgresIdentCont(at(k))) ++k;
  if (k == start + 1) {
    const char letter = AsciiLower(s_[start]);
    const unsigned char next = at(k);
    if (letter == 'e' && next == '\'') return postgresString(start, k, /*escapes=*/true);
    // B'', X'' and N'' strings and U&'' / U&"" quotes: a prefix, not a word.
    if ((letter == 'b' || letter == 'x' || letter == 'n') && next == '\'') {
      return postgresString(start, k, /*escapes=*/false);
    }
    if (letter == 'u' && next == '&') {
      if (at(k + 1) == '\'') return postgresString(start, k + 1, /*escapes=*/false);
      if (at(k + 1) == '"') return doubledQuote(start, k + 1, SqlTokenKind::kQuotedIdentifier);
    }
  }
  return make(SqlTokenKind::kWord, start, k);
}

// From the opening quote at `quote` past the closing one. '' is a quote
// inside the string; with `escapes` (an E'' string) a backslash escapes the
// next byte, and a literal that follows after white space holding a line
// break goes on with the string, as the server joins them: that literal
// is read with escapes too.
SqlToken SqlTokenizer::postgresString(size_t start, size_t quote, bool escapes) {
  size_t k = quote + 1;
  while (k < s_.size()) {
    const unsigned char c = at(k);
    if (escapes && c == '\\') {
      k += 2;
    } else if (c == '\'') {
      if (at(k + 1) == '\'' && k + 1 < s_.size()) {
        k += 2;
        continue;
      }
      if (escapes) escapeContinues_ = continuation(k + 1);
      return make(SqlTokenKind::kString, start, k + 1);
    } else {
      ++k;
    }
  }
  return make(SqlTokenKind::kString, start, s_.size(), true);
}

// The offset of the quote that continues a string literal ending before
// `from`: white space and line comments with at least one line break, then
// a quote. npos when none follows.
size_t SqlTokenizer::continuation(size_t from) const {
  size_t k = from;
  auto comment = [&] {
    while (k < s_.size() && !isPostgresNewline(at(k))) ++k;
  };
  while (true) {
    const unsigned char c = at(k);
    if (c == ' ' || c == '\t' || c == '\f') {
      ++k;
    } else if (c == '-' && at(k + 1) == '-') {
      comment();
    } else {
      break;
    }
  }
  if (k >= s_.size() || !isPostgresNewline(at(k))) return npos;
  ++k;
  while (k < s_.size()) {
    if (isPostgresSpace(at(k))) {
      ++k;
    } else if (at(k) == '-' && at(k + 1) == '-') {
      comment();
      if (k >= s_.size()) return npos;  // a comment must end in a line break here
    } else {
      break;
    }
  }
  return k < s_.size() && at(k) == '\'' ? k : npos;
}

// A dollar sign: a parameter ($1), the start of a dollar-quoted body ($$ or
// $tag$), or a lone character.
SqlToken SqlTokenizer::postgresDollar(size_t start) {
  size_t k = start + 1;
  if (isDigit(at(k))) {
    while (isDigit(at(k))) ++k;
    return make(SqlTokenKind::kParameter, start, k);
  }
  if (isIdentStart(at(k))) {
    while (k < s_.size() && isTagCont(at(k))) ++k;
  }
  if (k >= s_.size() || at(k) != '$') {
    return make(SqlTokenKind::kOther, start, start + 1);  // the letters after it are a word
  }
  const std::string_view tag = s_.substr(start, k - start + 1);
  const size_t close = s_.find(tag, k + 1);
  if (close == npos) return make(SqlTokenKind::kDollarString, start, s_.size(), true);
  return make(SqlTokenKind::kDollarString, start, close + tag.size());
}

SqlToken SqlTokenizer::lexSqlite() {
  const size_t start = i_;
  const unsigned char c = at(start);
  if (isSqliteSpace(c)) {
    size_t k = start;
    while (k < s_.size() && isSqliteSpace(at(k))) ++k;
    return make(SqlTokenKind::kSpace, start, k);
  }
  if (c == '-' && at(start + 1) == '-') {
    const size_t nl = s_.find('\n', start);
    return make(SqlTokenKind::kLineComment, start, nl == npos ? s_.size() : nl);
  }
  if (c == '/' && at(start + 1) == '*') return blockComment(start, /*nested=*/false);
  if (c == ';') return make(SqlTokenKind::kSemicolon, start, start + 1);
  if (c == '(') return make(SqlTokenKind::kOpenParen, start, start + 1);
  if (c == ')') return make(SqlTokenKind::kCloseParen, start, start + 1);
  if (c == '\'') return doubledQuote(start, start, SqlTokenKind::kString);
  if (c == '"' || c == '`') return doubledQuote(start, start, SqlTokenKind::kQuotedIdentifier);
  if (c == '[') {
    const size_t close = s_.find(']', start + 1);
    if (close == npos) return make(SqlTokenKind::kQuotedIdentifier, start, s_.size(), true);
    return make(SqlTokenKind::kQuotedIdentifier, start, close + 1);
  }
  if (isSqliteIdent(c)) {
    size_t k = start;
    while (k < s_.size() && isSqliteIdent(at(k))) ++k;
    return make(isDigit(c) ? SqlTokenKind::kNumber : SqlTokenKind::kWord, start, k);
  }
  return make(SqlTokenKind::kOther, start, start + 1);
}

std::vector<SqlToken> TokenizeSql(std::string_view sql, SqlDialect dialect) {
  std::vector<SqlToken> tokens;
  SqlTokenizer tokenizer(sql, dialect);
  for (SqlToken t; tokenizer.Next(t);) tokens.push_back(t);
  return tokens;
}

namespace {

// Follows the statement being read on PostgreSQL: the parentheses open,
// and whether it is CREATE [OR REPLACE] FUNCTION|PROCEDURE, whose SQL body
// BEGIN ATOMIC ... END holds semicolons of its own; CASE inside such a body
// ends with END too.
class PostgresStatement {
 public:
  // Returns true iff the semicolon token ends the statement.
  bool Ends() const { return parenDepth_ == 0 && beginDepth_ == 0; }

  void Read(const SqlToken& t, std::string_view sql) {
    if (t.kind == SqlTokenKind::kOpenParen) {
      ++parenDepth_;
    } else if (t.kind == SqlTokenKind::kCloseParen) {
      if (parenDepth_ > 0) --parenDepth_;
    } else if (t.kind == SqlTokenKind::kWord) {
      word(t.Text(sql));
    }
  }

 private:
  void word(std::string_view w) {
    if (wordCount_ < sizeof(firstWords_)) {
      for (std::string_view tracked : {"create", "function", "procedure", "or", "replace"}) {
        if (equalsFolded(w, tracked)) firstWords_[wordCount_] = tracked[0];
      }
    }
    ++wordCount_;
    const char* f = firstWords_;
    const bool routine =
        f[0] == 'c' && (f[1] == 'f' || f[1] == 'p' ||
                        (f[1] == 'o' && f[2] == 'r' && (f[3] == 'f' || f[3] == 'p')));
    if (!routine || parenDepth_ != 0) return;
    if (equalsFolded(w, "begin")) {
      ++beginDepth_;
    } else if (equalsFolded(w, "case")) {
      if (beginDepth_ >= 1) ++beginDepth_;
    } else if (equalsFolded(w, "end")) {
      if (beginDepth_ > 0) --beginDepth_;
    }
  }

  int parenDepth_ = 0;
  int beginDepth_ = 0;
  size_t wordCount_ = 0;
  char firstWords_[4] = {};
};

// Follows the statement being read on SQLite, with the rule its shell uses
// to tell a complete statement: a CREATE [TEMP|TEMPORARY] TRIGGER, after an
// optional EXPLAIN, ends only at a semicolon that follows "; END".
class SqliteStatement {
 public:
  bool Ends() const { return state_ == kStart; }

  void Read(const SqlToken& t, std::string_view sql) {
    if (t.IsBlank()) return;  // white space changes no state
    state_ = kNext[state_][token(t, sql)];
  }

 private:
  enum State { kInvalid, kStart, kNormal, kExplain, kCreate, kTrigger, kSemi, kEnd };
  enum Token { tSemi, tOther, tExplain, tCreate, tTemp, tTrigger, tEnd };

  static Token token(const SqlToken& t, std::string_view sql) {
    if (t.kind == SqlTokenKind::kSemicolon) return tSemi;
    if (t.kind != SqlTokenKind::kWord) return tOther;
    const std::string_view w = t.Text(sql);
    if (equalsFolded(w, "create")) return tCreate;
    if (equalsFolded(w, "temp") || equalsFolded(w, "temporary")) return tTemp;
    if (equalsFolded(w, "trigger")) return tTrigger;
    if (equalsFolded(w, "end")) return tEnd;
    if (equalsFolded(w, "explain")) return tExplain;
    return tOther;
  }

  static constexpr State kNext[8][7] = {
      //          ;       other    EXPLAIN   CREATE   TEMP     TRIGGER   END
      /* INVALID */ {kStart, kNormal, kExplain, kCreate, kNormal, kNormal, kNormal},
      /* START   */ {kStart, kNormal, kExplain, kCreate, kNormal, kNormal, kNormal},
      /* NORMAL  */ {kStart, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal},
      /* EXPLAIN */ {kStart, kExplain, kNormal, kCreate, kNormal, kNormal, kNormal},
      /* CREATE  */ {kStart, kNormal, kNormal, kNormal, kCreate, kTrigger, kNormal},
      /* TRIGGER */ {kSemi, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger},
      /* SEMI    */ {kSemi, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kEnd},
      /* END     */ {kStart, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger, kTrigger},
  };
  State state_ = kInvalid;
};

template <class Statement>
std::vector<SqlStatementSpan> split(std::string_view sql, SqlDialect dialect) {
  std::vector<SqlStatementSpan> spans;
  size_t begin = 0;
  size_t code = npos;
  Statement statement;
  SqlTokenizer tokenizer(sql, dialect);
  for (SqlToken t; tokenizer.Next(t);) {
    if (t.IsBlank()) continue;
    statement.Read(t, sql);
    if (t.kind == SqlTokenKind::kSemicolon && statement.Ends()) {
      spans.push_back({begin, t.end, code == npos ? t.end : code});
      begin = t.end;
      code = npos;
      statement = Statement();
    } else if (code == npos) {
      code = t.begin;
    }
  }
  if (begin < sql.size()) spans.push_back({begin, sql.size(), code == npos ? sql.size() : code});
  return spans;
}

}  // namespace

std::vector<SqlStatementSpan> SplitSqlStatements(std::string_view sql, SqlDialect dialect) {
  return dialect == SqlDialect::kPostgres ? split<PostgresStatement>(sql, dialect)
                                          : split<SqliteStatement>(sql, dialect);
}

std::vector<std::string> SqlLeadingWords(std::string_view statement, SqlDialect dialect,
                                         size_t limit) {
  std::vector<std::string> words;
  SqlTokenizer tokenizer(statement, dialect);
  for (SqlToken t; words.size() < limit && tokenizer.Next(t);) {
    if (t.IsBlank()) continue;
    if (t.kind != SqlTokenKind::kWord) break;
    words.push_back(AsciiLower(t.Text(statement)));
  }
  return words;
}

SqlLineColumn LocateSqlOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  SqlLineColumn at;
  for (size_t i = 0; i < offset;) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
      ++i;
      continue;
    }
    i += DecodeUtf8(text, i).length;
    ++at.column;
  }
  return at;
}

}  // namespace tarnix::base
