// The migration file format written down once more as its defining regular
// expressions, step by step, for the parser's tests and fuzz target to check
// the parser's byte scanners against. Slow and plain on purpose; nothing in
// the program uses it.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser.h"

namespace tarnix::testutil {

// The text starts at the directive line itself, not below it, and the options are read from that
// first line. For "-- migrate:up transaction:false" followed by SQL, the options are {transaction:
// false}.
struct ReferenceBlock {
  std::string text;
  std::map<std::string, std::string> options;
};
struct ReferenceSection {
  ReferenceBlock up, down;
};
// Either the sections or the parse error.
struct ReferenceParse {
  // Points at one of the parser's error objects and owns nothing; null means success. On failure
  // `sections` is empty, because fail() builds a new result and drops what was gathered so far.
  const base::Error* error = nullptr;
  std::vector<ReferenceSection> sections;
};

class ReferenceParser {
 public:
  // The (?m) in the two directive patterns lets ^ match at the start of any line, while the
  // patterns without it are applied to one line or word at a time. After "up" or "down" must come
  // white space or the end of a line, so "-- migrate:upper" is no directive.
  ReferenceParser()
      : up_(R"((?m)^--\s*migrate:up(\s*$|\s+\S+))", bytes()),
        down_(R"((?m)^--\s*migrate:down(\s*$|\s+\S+))", bytes()),
        emptyLine_(R"(^\s*$)", bytes()),
        commentLine_(R"(^\s*--)", bytes()),
        blockDirective_(R"(^--\s*migrate:(up|down))", bytes()),
        whitespace_(R"(\s+)", bytes()),
        optionSeparator_(R"(:)", bytes()) {}

  // RE2 does not throw on a pattern it can't compile but stores the failure, so check this once
  // before relying on Parse().
  bool ok() const {
    for (const re2::RE2* re : {&up_, &down_, &emptyLine_, &commentLine_, &blockDirective_,
                               &whitespace_, &optionSeparator_}) {
      if (!re->ok()) return false;
    }
    return true;
  }

  // The order of the checks is part of the contract: a file with several faults reports the first
  // one found here, and CompareWithReference expects that same error from the parser.
  ReferenceParse Parse(std::string_view contents) const {
    ReferenceParse out;
    std::vector<size_t> ups = starts(contents, up_);
    if (ups.empty()) return fail(ErrParseMissingUp);
    // A down directive above the first up passes here as a comment line. The section that begins
    // at the up then lacks a down block, so such a file ends in ErrParseMissingDown.
    if (statementsPrecede(contents.substr(0, ups.front()))) return fail(ErrParseUnexpectedStmt);
    std::vector<std::string_view> sections;
    // A section runs from one up directive to the next or to the end of the file: ups at 10 and 80
    // in 120 bytes give 10..80 and 80..120.
    for (size_t i = 0; i < ups.size(); ++i) {
      size_t end = i + 1 < ups.size() ? ups[i + 1] : contents.size();
      sections.push_back(contents.substr(ups[i], end - ups[i]));
      // This loop finishes before any section is checked for a missing down, so two downs in a
      // later section win over no down in an earlier one.
      if (starts(sections.back(), down_).size() > 1) return fail(ErrParseMissingUp);
    }
    for (std::string_view section : sections) {
      std::vector<size_t> u = starts(section, up_), d = starts(section, down_);
      if (u.empty()) return fail(ErrParseMissingUp);
      if (d.empty()) return fail(ErrParseMissingDown);
      if (d.front() < u.front()) return fail(ErrParseWrongOrder);
      // Offsets are now relative to the section. The up text ends exactly where the down text
      // begins, so no byte between the two directives is lost.
      std::string_view upText = section.substr(u.front(), d.front() - u.front());
      std::string_view downText = section.substr(d.front());
      out.sections.push_back(
          {{std::string(upText), options(upText)}, {std::string(downText), options(downText)}});
    }
    return out;
  }

 private:
  // Latin-1 makes every byte one character, so input that is not valid UTF-8, as a fuzzer
  // produces, can still match \S.
  static re2::RE2::Options bytes() {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }
  // Shares the memory of `s`; starts() and split() depend on this when they subtract data pointers
  // to get an offset.
  static re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
  static ReferenceParse fail(const base::Error& e) {
    ReferenceParse out;
    out.error = &e;
    return out;
  }

  // Start offsets of all non-overlapping matches, left to right.
  static std::vector<size_t> starts(std::string_view text, const re2::RE2& re) {
    std::vector<size_t> out;
    re2::StringPiece m;
    size_t pos = 0;
    // Passing `pos` instead of cutting the text keeps the earlier bytes visible to ^, which would
    // otherwise match in the middle of a line.
    while (pos <= text.size() &&
           re.Match(piece(text), pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      out.push_back(static_cast<size_t>(m.data() - text.data()));
      // Steps one byte past an empty match, or the loop would find it again for ever.
      pos = out.back() + (m.size() > 0 ? m.size() : 1);
    }
    return out;
  }

  // Tests line by line up to and including the piece after the last newline. Empty input is one
  // empty line and gives false.
  bool statementsPrecede(std::string_view before) const {
    size_t from = 0;
    while (true) {
      size_t nl = before.find('\n', from);
      std::string_view line = before.substr(from, nl == std::string_view::npos ? nl : nl - from);
      if (!re2::RE2::PartialMatch(piece(line), emptyLine_) &&
          !re2::RE2::PartialMatch(piece(line), commentLine_)) {
        return true;
      }
      if (nl == std::string_view::npos) return false;
      from = nl + 1;
    }
  }

  std::map<std::string, std::string> options(std::string_view block) const {
    std::string line(block.substr(0, block.find('\n')));
    // Without (?m) the pattern can match just at the start, so a directive repeated later in the
    // line stays.
    re2::RE2::GlobalReplace(&line, blockDirective_, "");
    // Trimmed as the parser trims: the patterns' white space and \v.
    const char* space = " \t\n\f\r\v";
    size_t b = line.find_first_not_of(space);
    if (b == std::string::npos) return {};
    line = line.substr(b, line.find_last_not_of(space) - b + 1);
    std::map<std::string, std::string> values;
    // A word counts if it splits into exactly two parts: "a:b" sets a, "a:" sets a to an empty
    // text, "a" and "a:b:c" are ignored. The last of two equal keys wins. A \v inside the line
    // does not part words, as RE2's \s leaves it out.
    for (const std::string& word : split(line, whitespace_)) {
      std::vector<std::string> parts = split(word, optionSeparator_);
      if (parts.size() == 2) values[parts[0]] = parts[1];
    }
    return values;
  }

  // The pieces of `s` between the matches of `re`.
  static std::vector<std::string> split(const std::string& s, const re2::RE2& re) {
    std::vector<std::string> out;
    re2::StringPiece m;
    size_t from = 0, pos = 0;
    while (pos <= s.size() && re.Match(piece(s), pos, s.size(), re2::RE2::UNANCHORED, &m, 1)) {
      size_t at = static_cast<size_t>(m.data() - s.data());
      out.push_back(s.substr(from, at - from));
      from = pos = at + m.size();
    }
    out.push_back(s.substr(from));
    return out;
  }

  re2::RE2 up_, down_, emptyLine_, commentLine_, blockDirective_, whitespace_, optionSeparator_;
};

// An empty text when the parser's result for `contents` is the reference
// parser's, else what differs.
inline std::string CompareWithReference(const ReferenceParser& ref, std::string_view contents) {
  ReferenceParse want = ref.Parse(contents);
  auto got = parseMigrationContents(contents);
  // On top of the format's rules, a file whose blocks hold a NUL byte is
  // refused: the database clients would stop reading at it.
  const bool blocksHoldNul =
      want.error == nullptr &&
      std::any_of(want.sections.begin(), want.sections.end(), [](const ReferenceSection& s) {
        return s.up.text.find('\0') != std::string::npos ||
               s.down.text.find('\0') != std::string::npos;
      });
  if (!got) {
    if (want.error != nullptr && base::Is(got.error(), *want.error)) return "";
    if (blocksHoldNul && base::Is(got.error(), ErrParseNulByte)) return "";
    return "parser failed with \"" + got.error().Message() + "\", reference " +
           (want.error ? "with \"" + want.error->Message() + "\"" : "succeeded");
  }
  if (want.error != nullptr) return "parser succeeded, reference failed: " + want.error->Message();
  if (blocksHoldNul) return "parser accepted blocks holding a NUL byte";
  if (got->size() != want.sections.size()) return "section counts differ";
  for (size_t i = 0; i < got->size(); ++i) {
    const ParsedMigration& g = (*got)[i];
    const ReferenceSection& w = want.sections[i];
    // The cast to a reference throws std::bad_cast if the parser hands out another options type.
    auto values = [](const ParsedMigrationOptions& o) {
      return dynamic_cast<const migrationOptions&>(o).Values();
    };
    if (g.Up != w.up.text || g.Down != w.down.text) return "blocks of a section differ";
    if (values(*g.UpOptions) != w.up.options || values(*g.DownOptions) != w.down.options) {
      return "options of a section differ";
    }
    // Offsets count from the start of the whole file, not of the section.
    if (contents.substr(g.UpOffset, g.Up.size()) != g.Up ||
        contents.substr(g.DownOffset, g.Down.size()) != g.Down) {
      return "block offsets do not point at the blocks";
    }
    auto lineOf = [&](size_t offset) {
      return 1 + static_cast<int>(std::count(contents.begin(),
                                             contents.begin() + static_cast<long>(offset), '\n'));
    };
    if (g.UpLine != lineOf(g.UpOffset) || g.DownLine != lineOf(g.DownOffset)) {
      return "block lines do not match their offsets";
    }
  }
  return "";
}

}  // namespace tarnix::testutil
