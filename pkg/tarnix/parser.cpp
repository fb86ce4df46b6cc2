#include "pkg/tarnix/parser.h"

#include <re2/re2.h>

#include <cstddef>

#include "pkg/base/text.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser_internal.h"

namespace tarnix {
namespace {

// Files are handled as bytes, not as UTF-8: in RE2's default UTF-8 mode \S
// and . match no byte of an invalid sequence (a Latin-1 "é" after a marker
// word would leave no marker), so the patterns run in Latin-1 mode, where
// every byte is one character.
re2::RE2::Options byteOptions() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  return options;
}

// The parser's patterns, compiled together on first use and never freed:
// they are shared read-only by every parse for the life of the process.
struct Patterns {
  re2::RE2 up{R"((?m)^--\s*migrate:up(\s*$|\s+\S+))", byteOptions()};
  re2::RE2 down{R"((?m)^--\s*migrate:down(\s*$|\s+\S+))", byteOptions()};
  re2::RE2 emptyLine{R"(^\s*$)", byteOptions()};
  re2::RE2 commentLine{R"(^\s*--)", byteOptions()};
  re2::RE2 blockDirective{R"(^--\s*migrate:(up|down))", byteOptions()};
  re2::RE2 whitespace{R"(\s+)", byteOptions()};
  re2::RE2 optionSeparator{R"(:)", byteOptions()};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}
const re2::RE2& upRegExp() { return patterns().up; }
const re2::RE2& downRegExp() { return patterns().down; }
const re2::RE2& whitespaceRegExp() { return patterns().whitespace; }

// The white space of the patterns' \s: space, tab, line feed, form feed,
// carriage return.
constexpr bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The start offset of the first match of a marker pattern (upRegExp,
// downRegExp) in `text` at or after `from`, or -1.
//
// Both patterns begin with "(?m)^--", so a match can only start at a line
// start that holds two hyphens; each such candidate is tried with an anchored
// match, which is the same answer an unanchored search would give, without
// running the automaton over every byte of long blocks.
long findMarker(std::string_view text, size_t from, const re2::RE2& re) {
  // The word that must follow the hyphens and optional white space; a quick
  // necessary check before the pattern is asked.
  const std::string_view word = &re == &upRegExp() ? "migrate:up" : "migrate:down";
  auto mayMatch = [&](size_t at) {
    if (text.compare(at, 2, "--") != 0) return false;
    at += 2;
    while (at < text.size() && isPatternSpace(text[at])) ++at;
    return text.compare(at, word.size(), word) == 0;
  };
  const re2::StringPiece whole = piece(text);
  size_t pos = from;
  if (pos > 0 && text[pos - 1] != '\n') {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return -1;
    pos = nl + 1;
  }
  while (pos < text.size()) {
    if (mayMatch(pos) && re.Match(whole, pos, text.size(), re2::RE2::ANCHOR_START, nullptr, 0)) {
      return static_cast<long>(pos);
    }
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return -1;
}

// The start offset of the first match, and whether there was one.
std::pair<long, bool> getMatchPosition(std::string_view text, const re2::RE2& re) {
  long pos = findMarker(text, 0, re);
  return {pos, pos >= 0};
}

// The bytes of `text` from `begin` up to `end`; empty when either is -1.
std::string_view substring(std::string_view text, long begin, long end) {
  if (begin == -1 || end == -1) return {};
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// The start offsets of all non-overlapping matches of a marker pattern, left
// to right; at most `limit` of them when limit > 0. A marker match never
// reaches past its own line except through white space, so no other match can
// start inside it, and the next search may begin on the following line.
std::vector<long> findAllStarts(std::string_view text, const re2::RE2& re, size_t limit = 0) {
  std::vector<long> starts;
  size_t from = 0;
  while (from < text.size()) {
    long start = findMarker(text, from, re);
    if (start < 0) break;
    starts.push_back(start);
    if (limit > 0 && starts.size() >= limit) break;
    from = static_cast<size_t>(start) + 2;
  }
  return starts;
}

// For a line without a line feed these give the same answers as
// emptyLineRegExp and commentLineRegExp: \s cannot match a line feed there,
// so both reduce to a run of the remaining white-space bytes, followed by
// the end of the line or by two hyphens. They run per line of the preamble,
// where a byte loop is much cheaper than a regex call.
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

bool parserPatternsCompiled() {
  const Patterns& p = patterns();
  for (const re2::RE2* re : {&p.up, &p.down, &p.emptyLine, &p.commentLine, &p.blockDirective,
                             &p.whitespace, &p.optionSeparator}) {
    if (!re->ok()) return false;
  }
  return true;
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
  std::vector<long> ups = findAllStarts(contents, upRegExp());
  if (ups.empty()) return ErrParseMissingUp;
  if (statementsPrecedeMigrateBlocks(contents, ups.front())) return ErrParseUnexpectedStmt;

  std::vector<SectionView> sections;
  sections.reserve(ups.size());
  for (size_t i = 0; i < ups.size(); ++i) {
    long end = i + 1 < ups.size() ? ups[i + 1] : static_cast<long>(contents.size());
    std::string_view section = substring(contents, ups[i], end);
    std::vector<long> downs = findAllStarts(section, downRegExp(), 2);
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
  parsed.Up = std::string(up);
  parsed.UpOptions = parseMigrationOptions(up);
  parsed.Down = std::string(down);
  parsed.DownOptions = parseMigrationOptions(down);
  return parsed;
}

// The length of the match of blockDirectiveRegExp at the start of `line` (a
// text without line feeds), 0 when there is none. The pattern is "--", a
// greedy run of white space that only a non-space can end, and one of two
// literal words, so this byte scan finds exactly the pattern's match; it runs
// for every block, where a regex call would cost more than the scan.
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
  auto views = sectionViews(contents);
  if (!views) return views.error();
  std::vector<std::string> sections;
  sections.reserve(views->size());
  for (const SectionView& view : *views) sections.emplace_back(view.text);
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
  re2::StringPiece separator;
  while (!rest.empty()) {
    // The next word runs up to the next run of white space or to the end.
    std::string_view word = rest;
    if (whitespaceRegExp().Match(piece(rest), 0, rest.size(), re2::RE2::UNANCHORED, &separator,
                                 1)) {
      word = rest.substr(0, static_cast<size_t>(separator.data() - rest.data()));
      rest.remove_prefix(word.size() + separator.size());
    } else {
      rest = {};
    }
    size_t colon = word.find(':');
    if (colon == std::string_view::npos || word.find(':', colon + 1) != std::string_view::npos) {
      continue;  // not exactly one name and one value
    }
    values[std::string(word.substr(0, colon))] = std::string(word.substr(colon + 1));
  }
  return std::make_shared<const migrationOptions>(std::move(values));
}

base::Result<ParsedMigration> parseMigrationSection(std::string_view section) {
  auto [upDirectiveStart, hasUp] = getMatchPosition(section, upRegExp());
  auto [downDirectiveStart, hasDown] = getMatchPosition(section, downRegExp());
  if (!hasUp) return ErrParseMissingUp;
  if (!hasDown) return ErrParseMissingDown;
  if (downDirectiveStart < upDirectiveStart) return ErrParseWrongOrder;

  return makeParsedMigration(section, upDirectiveStart, downDirectiveStart);
}

base::Result<std::vector<ParsedMigration>> parseMigrationContents(std::string_view contents) {
  auto sections = sectionViews(contents);
  if (!sections) return sections.error();
  std::vector<ParsedMigration> parsed;
  parsed.reserve(sections->size());
  for (const SectionView& section : *sections) {
    // Cutting already searched each section alone: it opens with its up
    // marker at offset 0 and holds at most one down marker, so the checks of
    // parseMigrationSection reduce to the missing down marker.
    if (section.downStart < 0) return ErrParseMissingDown;
    parsed.push_back(makeParsedMigration(section.text, 0, section.downStart));
  }
  return parsed;
}

}  // namespace tarnix
