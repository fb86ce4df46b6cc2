#include "pkg/tarnix/parser.h"

#include <algorithm>
#include <cstddef>

#include "pkg/base/duration.h"
#include "pkg/base/text.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser_internal.h"

namespace tarnix {
namespace {

// The file format is defined by these patterns, over bytes (every byte one
// character; "\\s" is space, tab, line feed, form feed and carriage return):
//
//   up marker        (?m)^--\s*migrate:up(\s*$|\s+\S+)
//   down marker      (?m)^--\s*migrate:down(\s*$|\s+\S+)
//   blank line       ^\s*$
//   comment line     ^\s*--
//   marker word      ^--\s*migrate:(up|down)      (removed before the options)
//   option words     separated by \s+, name and value by ":"
//
// The scanners below are the parser's only implementation of them; the tests
// and the parser's fuzz target check them against the patterns themselves.

// The white space of the patterns' \s.
constexpr bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr std::string_view kUpWord = "migrate:up";
constexpr std::string_view kDownWord = "migrate:down";

// True iff a marker with `word` starts at `at`, a line start of `text`: two
// hyphens, white space (line feeds too), the word, and then white space or
// the end of the text. After the word the pattern's alternatives between
// them accept every continuation but a byte that is not white space: either
// white space reaches the end of a line, or a further word follows it.
bool markerAt(std::string_view text, size_t at, std::string_view word) {
  if (text.compare(at, 2, "--") != 0) return false;
  at += 2;
  while (at < text.size() && isPatternSpace(text[at])) ++at;
  if (text.compare(at, word.size(), word) != 0) return false;
  at += word.size();
  return at == text.size() || isPatternSpace(text[at]);
}

// The start offset of the first marker with `word` in `text` that starts at
// a line start at or after `from`, or -1. A marker can only start at a line
// start, so only those are tried.
long findMarker(std::string_view text, size_t from, std::string_view word) {
  size_t pos = from;
  if (pos > 0 && text[pos - 1] != '\n') {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return -1;
    pos = nl + 1;
  }
  while (pos < text.size()) {
    if (markerAt(text, pos, word)) return static_cast<long>(pos);
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return -1;
}

// The start offset of the first match, and whether there was one.
std::pair<long, bool> getMatchPosition(std::string_view text, std::string_view word) {
  long pos = findMarker(text, 0, word);
  return {pos, pos >= 0};
}

// The bytes of `text` from `begin` up to `end`; empty when either is -1.
std::string_view substring(std::string_view text, long begin, long end) {
  if (begin == -1 || end == -1) return {};
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// The start offsets of all non-overlapping markers with `word`, left to
// right; at most `limit` of them when limit > 0. A marker never reaches past
// its own line except through white space, so no other marker can start
// inside it, and the next search may begin on the following line.
std::vector<long> findAllStarts(std::string_view text, std::string_view word, size_t limit = 0) {
  std::vector<long> starts;
  size_t from = 0;
  while (from < text.size()) {
    long start = findMarker(text, from, word);
    if (start < 0) break;
    starts.push_back(start);
    if (limit > 0 && starts.size() >= limit) break;
    from = static_cast<size_t>(start) + 2;
  }
  return starts;
}

// The blank-line and comment-line patterns for a line without a line feed:
// a run of white-space bytes, followed by the end of the line or by two
// hyphens.
bool isEmptyLine(std::string_view line) {
  for (char c : line) {
    if (!isPatternSpace(c)) return false;
  }
  return true;
}
bool isCommentLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isPatternSpace(line[i])) ++i;
  return line.substr(i, 2) == "--";
}

}  // namespace

bool migrationOptions::Transaction() const {
  auto it = values_.find("transaction");
  return !(it != values_.end() && it->second == "false");
}

base::Result<std::optional<std::chrono::nanoseconds>> migrationOptions::LockTimeout() const {
  auto it = values_.find("lock_timeout");
  if (it == values_.end()) return std::nullopt;
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(it->second);
  const char* reason = !d               ? "not a duration"
                       : d->count() < 0 ? "a duration cannot be negative"
                                        : nullptr;
  if (reason != nullptr) {
    return base::Errorf("invalid lock_timeout \"%s\": %s; write a number with a unit, such as 5s",
                        it->second, reason);
  }
  return *d;
}

bool statementsPrecedeMigrateBlocks(std::string_view contents, long upDirectiveStart) {
  std::string_view before = substring(contents, 0, upDirectiveStart);
  // Splitting keeps every piece, the empty one after a final line feed too.
  while (true) {
    size_t nl = before.find('\n');
    std::string_view line = before.substr(0, nl);
    if (!isEmptyLine(line) && !isCommentLine(line)) return true;
    if (nl == std::string_view::npos) return false;
    before.remove_prefix(nl + 1);
  }
}

namespace {

// One section as a sub-range of the file's text, with the offset of its down
// marker inside it (-1 when it has none).
struct SectionView {
  std::string_view text;
  long downStart;
};

// The sections of `contents`, or a parse error.
base::Result<std::vector<SectionView>> sectionViews(std::string_view contents) {
  std::vector<long> ups = findAllStarts(contents, kUpWord);
  if (ups.empty()) return ErrParseMissingUp;
  if (statementsPrecedeMigrateBlocks(contents, ups.front())) return ErrParseUnexpectedStmt;

  std::vector<SectionView> sections;
  sections.reserve(ups.size());
  for (size_t i = 0; i < ups.size(); ++i) {
    long end = i + 1 < ups.size() ? ups[i + 1] : static_cast<long>(contents.size());
    std::string_view section = substring(contents, ups[i], end);
    std::vector<long> downs = findAllStarts(section, kDownWord, 2);
    // A second down marker in one section has no up marker of its own.
    if (downs.size() > 1) return ErrParseMissingUp;
    sections.push_back({section, downs.empty() ? -1 : downs.front()});
  }
  return sections;
}

// The record of a section whose up marker starts at `upDirectiveStart` and
// whose down marker starts at `downDirectiveStart`, both found in it.
ParsedMigration makeParsedMigration(std::string_view section, long upDirectiveStart,
                                    long downDirectiveStart) {
  std::string_view up = substring(section, upDirectiveStart, downDirectiveStart);
  std::string_view down = substring(section, downDirectiveStart, static_cast<long>(section.size()));
  ParsedMigration parsed;
  parsed.UpOffset = static_cast<size_t>(upDirectiveStart);
  parsed.DownOffset = static_cast<size_t>(downDirectiveStart);
  parsed.Up = std::string(up);
  parsed.UpOptions = parseMigrationOptions(up);
  parsed.Down = std::string(down);
  parsed.DownOptions = parseMigrationOptions(down);
  return parsed;
}

// The length of the marker word's match at the start of `line` (a text
// without line feeds), 0 when there is none: "--", a greedy run of white
// space that only a non-space can end, and one of the two words.
size_t blockDirectiveLength(std::string_view line) {
  if (line.substr(0, 2) != "--") return 0;
  size_t i = 2;
  while (i < line.size() && isPatternSpace(line[i])) ++i;
  std::string_view word = line.substr(i);
  if (word.starts_with("migrate:up")) return i + 10;
  if (word.starts_with("migrate:down")) return i + 12;
  return 0;
}

}  // namespace

base::Result<std::vector<std::string>> getMigrationSectionSubstrings(std::string_view contents) {
  TARNIX_ASSIGN_OR_RETURN(auto views, sectionViews(contents));
  std::vector<std::string> sections;
  sections.reserve(views.size());
  for (const SectionView& view : views) sections.emplace_back(view.text);
  return sections;
}

std::shared_ptr<const migrationOptions> parseMigrationOptions(std::string_view block) {
  // Blocks without options are the common case; they share one empty map.
  static const auto* empty =
      new std::shared_ptr<const migrationOptions>(std::make_shared<const migrationOptions>());

  std::string_view line = block.substr(0, block.find('\n'));
  // The directive pattern is anchored at the start of the text, so it is
  // removed at most once, at offset 0.
  line.remove_prefix(blockDirectiveLength(line));
  std::string_view rest = base::TrimAsciiSpace(line);
  if (rest.empty()) return *empty;

  std::map<std::string, std::string> values;
  while (!rest.empty()) {
    // The next word runs up to the next run of white space or to the end.
    size_t wordEnd = 0;
    while (wordEnd < rest.size() && !isPatternSpace(rest[wordEnd])) ++wordEnd;
    std::string_view word = rest.substr(0, wordEnd);
    size_t next = wordEnd;
    while (next < rest.size() && isPatternSpace(rest[next])) ++next;
    rest.remove_prefix(next);
    size_t colon = word.find(':');
    if (colon == std::string_view::npos || word.find(':', colon + 1) != std::string_view::npos) {
      continue;  // not exactly one name and one value
    }
    values[std::string(word.substr(0, colon))] = std::string(word.substr(colon + 1));
  }
  return std::make_shared<const migrationOptions>(std::move(values));
}

base::Result<ParsedMigration> parseMigrationSection(std::string_view section) {
  auto [upDirectiveStart, hasUp] = getMatchPosition(section, kUpWord);
  auto [downDirectiveStart, hasDown] = getMatchPosition(section, kDownWord);
  if (!hasUp) return ErrParseMissingUp;
  if (!hasDown) return ErrParseMissingDown;
  if (downDirectiveStart < upDirectiveStart) return ErrParseWrongOrder;

  ParsedMigration parsed = makeParsedMigration(section, upDirectiveStart, downDirectiveStart);
  auto lineAt = [&](size_t offset) {
    return 1 + static_cast<int>(
                   std::count(section.begin(), section.begin() + static_cast<long>(offset), '\n'));
  };
  parsed.UpLine = lineAt(parsed.UpOffset);
  parsed.DownLine = lineAt(parsed.DownOffset);
  return parsed;
}

base::Result<std::vector<ParsedMigration>> parseMigrationContents(std::string_view contents) {
  TARNIX_ASSIGN_OR_RETURN(auto sections, sectionViews(contents));
  std::vector<ParsedMigration> parsed;
  parsed.reserve(sections.size());
  // Lines are counted once over the file, up to each marker in turn.
  size_t counted = 0;
  int line = 1;
  auto lineAt = [&](size_t offset) {
    line += static_cast<int>(std::count(contents.begin() + static_cast<long>(counted),
                                        contents.begin() + static_cast<long>(offset), '\n'));
    counted = offset;
    return line;
  };
  for (const SectionView& section : sections) {
    // Cutting already searched each section alone: it opens with its up
    // marker at offset 0 and holds at most one down marker, so the checks of
    // parseMigrationSection reduce to the missing down marker.
    if (section.downStart < 0) return ErrParseMissingDown;
    ParsedMigration m = makeParsedMigration(section.text, 0, section.downStart);
    const size_t start = static_cast<size_t>(section.text.data() - contents.data());
    m.UpOffset = start;
    m.UpLine = lineAt(m.UpOffset);
    m.DownOffset = start + static_cast<size_t>(section.downStart);
    m.DownLine = lineAt(m.DownOffset);
    parsed.push_back(std::move(m));
  }
  // Every byte from the first up marker on belongs to a block (the preamble
  // above it holds only comments and is never sent). Checked once the file's
  // structure is sound, so a malformed file still gets its format error. The
  // whole file is refused, down blocks included: a migration that could be
  // applied but never rolled back is a trap found too late.
  const size_t blocksStart = static_cast<size_t>(sections.front().text.data() - contents.data());
  if (size_t nul = contents.find('\0', blocksStart); nul != std::string_view::npos) {
    const size_t lineStart = contents.rfind('\n', nul);
    const size_t column = lineStart == std::string_view::npos ? nul + 1 : nul - lineStart;
    const auto nulLine =
        std::count(contents.begin(), contents.begin() + static_cast<long>(nul), '\n') + 1;
    return base::Errorf("%w at line %d, column %d", ErrParseNulByte, nulLine, column);
  }
  return parsed;
}

}  // namespace tarnix
