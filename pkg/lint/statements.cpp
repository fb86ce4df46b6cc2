// The linter's view of a block, read through the project's SQL tokenizer:
// the statements the client would send one by one, each as its tokens
// without white space and comments.
#include <algorithm>

#include "pkg/base/sql_tokenizer.h"
#include "pkg/lint/internal.h"

namespace tarnix::lint {
namespace {

using base::SqlTokenKind;

// The identifier inside its quotes: "x", `x` and [x] give x; the U& form
// and any other stays as written.
std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2) {
    const char open = text.front(), close = text.back();
    if ((open == '"' && close == '"') || (open == '`' && close == '`') ||
        (open == '[' && close == ']')) {
      return text.substr(1, text.size() - 2);
    }
  }
  return text;
}

std::string_view what(SqlTokenKind kind) {
  switch (kind) {
    case SqlTokenKind::kBlockComment:
      return "comment";
    case SqlTokenKind::kQuotedIdentifier:
      return "quoted identifier";
    case SqlTokenKind::kDollarString:
      return "dollar-quoted body";
    default:
      return "string";
  }
}

}  // namespace

Tokenized Tokenize(std::string_view block, size_t offset, Dialect dialect) {
  const base::SqlDialect d =
      dialect == Dialect::kPostgres ? base::SqlDialect::kPostgres : base::SqlDialect::kSqlite;
  Tokenized out;
  const std::vector<base::SqlToken> tokens = base::TokenizeSql(block, d);
  const std::vector<base::SqlStatementSpan> spans = base::SplitSqlStatements(block, d);
  auto token = tokens.begin();
  for (const base::SqlStatementSpan& span : spans) {
    Statement s;
    s.begin = offset + span.code;
    s.end = offset + span.end;
    for (; token != tokens.end() && token->begin < span.end; ++token) {
      if (token->unterminated) {
        out.error = "the " + std::string(what(token->kind)) + " that starts here is never closed";
        out.errorOffset = offset + token->begin;
        return out;
      }
      if (token->IsBlank() || token->kind == SqlTokenKind::kSemicolon) continue;
      Token t;
      t.offset = offset + token->begin;
      t.text = token->Text(block);
      switch (token->kind) {
        case SqlTokenKind::kWord:
          t.kind = Token::Kind::kWord;
          break;
        case SqlTokenKind::kQuotedIdentifier:
          t.kind = Token::Kind::kQuoted;
          t.text = unquoted(t.text);
          break;
        case SqlTokenKind::kString:
        case SqlTokenKind::kDollarString:
        case SqlTokenKind::kParameter:
          t.kind = Token::Kind::kString;
          break;
        case SqlTokenKind::kNumber:
          t.kind = Token::Kind::kNumber;
          break;
        default:
          t.kind = Token::Kind::kPunct;
          break;
      }
      s.tokens.push_back(t);
    }
    if (!span.Empty() && !s.tokens.empty()) out.statements.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarnix::lint
