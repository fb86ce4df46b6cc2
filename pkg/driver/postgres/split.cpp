#include "pkg/driver/postgres/split.h"

#include "pkg/base/sql_tokenizer.h"

namespace tarnix::postgres {

std::vector<StatementSpan> SplitStatements(std::string_view script) {
  return base::SplitSqlStatements(script, base::SqlDialect::kPostgres);
}

}  // namespace tarnix::postgres
