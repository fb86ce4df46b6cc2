#include "cmd/migrate/failed_block.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/text.h"
#include "pkg/tarnix/db.h"

namespace tarnix::cli {
namespace {

// Source lines wider than this are cut to a window around the failure.
constexpr size_t kMaxWidth = 100;
constexpr size_t kContext = 40;  // columns kept before the failure
// Statements listed as applied show at most this much of their first line.
constexpr size_t kStatementWidth = 72;

// One character of a source line as shown: its bytes, or an escape for a
// control byte or a byte that is not UTF-8; where it is in the line, and how
// many columns it takes.
struct Glyph {
  std::string shown;
  size_t offset;
  size_t size;
  size_t width;
};

std::vector<Glyph> glyphs(std::string_view line) {
  std::vector<Glyph> out;
  for (size_t i = 0; i < line.size();) {
    const size_t n = base::DecodeUtf8(line, i).length;
    Glyph g{base::EscapeControlBytes(line.substr(i, n)), i, n, 1};
    if (g.shown.size() > 1 && g.shown[0] == '\\') g.width = g.shown.size();
    out.push_back(std::move(g));
    i += n;
  }
  return out;
}

// `line` as shown, cut to `width` columns around byte `offset` with "..."
// where something was cut, and the column (0-based) of that byte in it.
std::pair<std::string, size_t> shownLine(std::string_view line, size_t offset, size_t width) {
  const std::vector<Glyph> gs = glyphs(line);
  std::vector<size_t> columns;  // the shown column where each glyph starts
  size_t total = 0;
  size_t caret = std::string::npos;
  for (const Glyph& g : gs) {
    if (caret == std::string::npos && g.offset + g.size > offset) caret = total;
    columns.push_back(total);
    total += g.width;
  }
  if (caret == std::string::npos) caret = total;

  size_t from = 0;
  size_t to = total;
  if (total > width) {
    from = caret > kContext ? caret - kContext : 0;
    to = std::min(total, from + width);
    from = to - width;
  }
  std::string out = from > 0 ? "..." : "";
  for (size_t k = 0; k < gs.size(); ++k) {
    if (columns[k] >= from && columns[k] + gs[k].width <= to) out += gs[k].shown;
  }
  if (to < total) out += "...";
  return {out, caret - from + (from > 0 ? 3 : 0)};
}

std::string describe(const FailedBlock& b) {
  const std::string_view kind = b.up ? "up" : "down";
  std::string out;
  if (b.location) {
    const FailedBlock::Location& loc = *b.location;
    auto [line, caret] = shownLine(loc.sourceLine, loc.offsetInLine, kMaxWidth);
    out += base::Sprintf("%s:%d:%d\n", base::EscapeControlBytes(b.path), loc.line, loc.column);
    out += "    " + line + "\n";
    out += std::string(4 + caret, ' ') + "^\n";
  } else {
    out +=
        base::Sprintf("%s:%d: in the %s block that starts here (the database gave no position)\n",
                      b.path, b.blockLine, std::string(kind));
  }
  if (b.refused) {
    out += base::Sprintf(b.up ? "No part of the file was run; version %s was not recorded as "
                                "applied.\n"
                              : "No part of the file was run; version %s is still recorded as "
                                "applied.\n",
                         b.version);
    return out;
  }
  if (b.inTransaction && b.lost && b.lost->atCommit) {
    // The COMMIT went out and no answer came back: only the database knows.
    out += base::Sprintf(
        b.up ? "The connection ended while the up block's transaction was being committed, so it "
               "may or may not have taken effect, and version %s with it; run again: the next "
               "run reads which versions are recorded and continues from there.\n"
             : "The connection ended while the down block's transaction was being committed, so "
               "it may or may not have taken effect, and version %s may still be recorded; run "
               "again: the next run reads which versions are recorded and continues from there.\n",
        b.version);
    return out;
  }
  if (b.inTransaction) {
    out += base::Sprintf(b.up ? "The up block ran in a transaction, which was rolled back; version "
                                "%s was not recorded as applied.\n"
                              : "The down block ran in a transaction, which was rolled back; "
                                "version %s is still recorded as applied.\n",
                         b.version);
    if (b.lost) out += "Nothing of it took effect; run again to continue from there.\n";
    return out;
  }

  if (b.applied.empty()) {
    out += base::Sprintf(
        "The %s block ran outside a transaction; no statement of it had taken effect before the "
        "failing one.\n",
        std::string(kind));
  } else {
    out += base::Sprintf(
        b.allStatementsRan
            ? "The %s block ran outside a transaction; all its statements took effect:\n"
            : "The %s block ran outside a transaction; these statements ran before the failing one "
              "and took effect:\n",
        std::string(kind));
    for (const FailedBlock::Statement& s : b.applied) {
      std::string_view text = s.text;
      const size_t nl = text.find('\n');
      std::string_view first = text.substr(0, nl);
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
      auto [shown, unused] = shownLine(first, 0, kStatementWidth);
      (void)unused;
      if (nl != std::string_view::npos && nl + 1 < text.size() && !shown.ends_with("..."))
        shown += " ...";
      out += base::Sprintf("  %s:%d: %s\n", base::EscapeControlBytes(b.path), s.line, shown);
    }
  }
  if (b.lost && b.location) {
    out += "The failing statement may or may not have taken effect before the connection ended.\n";
  }
  if (b.up) {
    out += base::Sprintf("Version %s was not recorded as applied", b.version);
  } else {
    out += base::Sprintf("Version %s is still recorded as applied", b.version);
  }
  out +=
      b.applied.empty()
          ? ".\n"
          : "; undo these statements by hand, or make them safe to repeat, before running again.\n";
  return out;
}

}  // namespace

std::string DescribeFailedBlock(const base::Error& err) {
  const BlockFailure* failure = base::As<BlockFailure>(err);
  return failure == nullptr ? std::string() : describe(failure->Block());
}

}  // namespace tarnix::cli
