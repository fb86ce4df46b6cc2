// Fuzzes the linter: any input, read as a pending migration after a fixed
// applied one, on either dialect, must lint without failing, and every
// finding must name a rule of the table with its level and point into the
// input: an offset inside it, the line and column of that offset, and the
// text of that line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/sql_tokenizer.h"
#include "pkg/lint/lint.h"

namespace {

const char* const kApplied =
    "-- migrate:up\nCREATE TABLE users (id int, email text);\n"
    "CREATE INDEX users_email ON users (email);\n-- migrate:down\nDROP TABLE users;\n";

void check(const std::vector<tarnix::lint::Finding>& findings, std::string_view text) {
  for (const tarnix::lint::Finding& f : findings) {
    const tarnix::lint::Rule* rule = tarnix::lint::FindRule(f.rule);
    if (rule == nullptr || rule->level != f.level) std::abort();
    if (f.file == "applied.sql") std::abort();  // the applied file is clean
    if (f.offset > text.size()) std::abort();
    const tarnix::base::SqlLineColumn at = tarnix::base::LocateSqlOffset(text, f.offset);
    if (at.line != f.line || at.column != f.column) std::abort();
    if (f.lineText.find('\n') != std::string::npos) std::abort();
    // The start of the offset's line (rfind's npos + 1 wraps to 0).
    const size_t start = f.offset == 0 ? 0 : text.rfind('\n', f.offset - 1) + 1;
    if (!text.substr(start).starts_with(f.lineText)) std::abort();
    tarnix::lint::FormatText(f);
    tarnix::lint::FormatJson(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (tarnix::lint::Dialect d : {tarnix::lint::Dialect::kPostgres, tarnix::lint::Dialect::kSqlite}) {
    std::vector<tarnix::lint::Source> sources{{"applied.sql", kApplied},
                                              {"pending.sql", text, true}};
    check(tarnix::lint::LintSources(sources, tarnix::lint::Options{.dialect = d}), text);
  }
  return 0;
}
