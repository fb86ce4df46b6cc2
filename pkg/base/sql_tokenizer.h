// Reading SQL text the way the database server reads it, one dialect at a
// time: where its comments, quoted strings, quoted identifiers and
// dollar-quoted bodies begin and end, which bytes form a word, and where one
// statement ends and the next begins. Every part of the tool that looks into
// SQL text (the statement splitter, the transaction guard, the build's check
// of the migration files, the schema-file trim, the linter) reads it through
// this unit, so they all agree on what is code and what is not.
//
// PostgreSQL: line comments end at a line feed or carriage return, block
// comments nest, '' doubles a quote in '...' strings, E'...' strings take
// backslash escapes (and go on in a literal after white space holding a line
// break), "..." identifiers double their quote, $tag$ bodies run to the same
// tag, and B'', X'', N'' and U&'' / U&"" carry a prefix.
// SQLite: line comments end at a line feed, block comments end at the first
// "*/", '...' strings and "...", `...` identifiers double their quote, and
// [...] identifiers end at the first ']'; nothing takes a backslash escape.
//
// Pure functions over bytes; tokens and spans refer to the text by byte
// offset, so callers can point at FILE:LINE:COL. The text is not copied and
// must outlive a SqlTokenizer reading it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::base {

// The quoting and comment rules a SQL text follows.
enum class SqlDialect { kPostgres, kSqlite };

enum class SqlTokenKind {
  kSpace,             // a run of white space
  kLineComment,       // "--" up to the line end, which is not part of it
  kBlockComment,      // "/* ... */"
  kWord,              // a keyword or an unquoted identifier
  kQuotedIdentifier,  // "...", U&"..."; on SQLite also `...` and [...]
  kString,            // '...', E'...', B'...', X'...', N'...', U&'...'
  kDollarString,      // $tag$ ... $tag$ or $$ ... $$ (PostgreSQL)
  kNumber,            // digits (PostgreSQL: and a letter glued to them)
  kParameter,         // $1 (PostgreSQL)
  kSemicolon,
  kOpenParen,
  kCloseParen,
  kOther,  // any other single byte: an operator, a comma, a lone '$'
};

// One token: the bytes [begin, end) of the text. `unterminated` is set on a
// block comment, string, identifier or body that the text ends inside; it
// then runs to the end of the text. A line comment may end with the text.
struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::kOther;
  size_t begin = 0;
  size_t end = 0;
  bool unterminated = false;

  // True iff the token is white space or a comment: nothing the server runs.
  bool IsBlank() const {
    return kind == SqlTokenKind::kSpace || kind == SqlTokenKind::kLineComment ||
           kind == SqlTokenKind::kBlockComment;
  }
  // True iff every byte inside the token belongs to a value: a string, a
  // quoted identifier or a dollar-quoted body.
  bool IsQuoted() const {
    return kind == SqlTokenKind::kString || kind == SqlTokenKind::kQuotedIdentifier ||
           kind == SqlTokenKind::kDollarString;
  }
  std::string_view Text(std::string_view sql) const { return sql.substr(begin, end - begin); }
  bool operator==(const SqlToken&) const = default;
};

// Reads the tokens of a text one by one. The tokens are never empty and
// together cover the text exactly, in order.
class SqlTokenizer {
 public:
  SqlTokenizer(std::string_view sql, SqlDialect dialect) : s_(sql), dialect_(dialect) {}

  // Returns true iff a token follows, and stores it in `token`.
  bool Next(SqlToken& token);

 private:
  unsigned char at(size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }
  SqlToken lexPostgres();
  SqlToken lexSqlite();
  SqlToken postgresWord(size_t start);
  SqlToken postgresString(size_t start, size_t quote, bool escapes);
  SqlToken postgresDollar(size_t start);
  SqlToken blockComment(size_t start, bool nested);
  SqlToken doubledQuote(size_t start, size_t quote, SqlTokenKind kind);
  size_t continuation(size_t from) const;
  SqlToken make(SqlTokenKind kind, size_t start, size_t end, bool unterminated = false);

  std::string_view s_;
  SqlDialect dialect_;
  size_t i_ = 0;
  // Where a quote goes on with an E'' string that ended before it.
  size_t escapeContinues_ = std::string_view::npos;
};

// All the tokens of `sql`.
std::vector<SqlToken> TokenizeSql(std::string_view sql, SqlDialect dialect);

// One statement of a text, as byte offsets: [begin, end). `code` is the
// offset of its first token that is not white space or a comment; it equals
// `end` when the span holds nothing to run (only white space, comments and
// its semicolon).
struct SqlStatementSpan {
  size_t begin = 0;
  size_t end = 0;
  size_t code = 0;
  bool Empty() const { return code >= end; }
  bool operator==(const SqlStatementSpan&) const = default;
};

// The statements of `sql`, in order, cut where the dialect's own client cuts
// a script before it runs the statements one by one: at a semicolon outside
// every token above; on PostgreSQL also outside parentheses and outside the
// BEGIN ... END body of a CREATE [OR REPLACE] FUNCTION or PROCEDURE written in
// SQL (BEGIN ATOMIC, where CASE ... END nests); on SQLite outside the
// BEGIN ... END body of a CREATE [TEMP] TRIGGER, which ends at "; END ;".
// Each span runs from the end of the previous one through its terminating
// semicolon, so the comments and white space before a statement belong to
// it; the last span ends at the end of the text. The spans are never empty
// and cover the text exactly; an empty text gives none. No token crosses a
// span's end.
std::vector<SqlStatementSpan> SplitSqlStatements(std::string_view sql, SqlDialect dialect);

// The first words of `statement`, in ASCII lower case, at most `limit`: the
// unquoted words from its start, past white space and comments, up to the
// first token of another kind. "ROLLBACK /* why */ TO x" gives rollback, to.
std::vector<std::string> SqlLeadingWords(std::string_view statement, SqlDialect dialect,
                                         size_t limit);

// Where byte `offset` of `text` is: its 1-based line and its 1-based column,
// counted in UTF-8 characters (a byte that starts no valid sequence counts as
// one). An offset past the end is taken as the end.
struct SqlLineColumn {
  int line = 1;
  int column = 1;
  bool operator==(const SqlLineColumn&) const = default;
};
SqlLineColumn LocateSqlOffset(std::string_view text, size_t offset);

}  // namespace tarnix::base
