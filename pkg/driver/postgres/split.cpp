#include "pkg/driver/postgres/split.h"

#include <cstddef>

namespace tarnix::postgres {
namespace {

constexpr size_t npos = std::string_view::npos;

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up are letters to the server's lexer, whatever the
// encoding, so identifiers may hold any non-ASCII text.
bool isIdentStart(unsigned char c) { return isAsciiLetter(c) || c == '_' || c >= 0x80; }
bool isIdentCont(unsigned char c) { return isIdentStart(c) || isDigit(c) || c == '$'; }
// A dollar-quote tag is an identifier without dollar signs.
bool isTagCont(unsigned char c) { return isIdentStart(c) || isDigit(c); }
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool isNewline(unsigned char c) { return c == '\n' || c == '\r'; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (asciiLower(word[i]) != lower[i]) return false;
  }
  return true;
}

class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  std::vector<StatementSpan> Run() {
    while (i_ < s_.size()) step();
    if (begin_ < s_.size()) finish(s_.size());
    return std::move(spans_);
  }

 private:
  unsigned char at(size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }

  void step() {
    const unsigned char c = at(i_);
    if (isSpace(c)) {
      ++i_;
    } else if (c == '-' && at(i_ + 1) == '-') {
      skipLineComment();
    } else if (c == '/' && at(i_ + 1) == '*') {
      skipBlockComment();
    } else if (c == ';' && parenDepth_ == 0 && beginDepth_ == 0) {
      ++i_;
      finish(i_);
    } else {
      if (code_ == npos) code_ = i_;
      token(c);
    }
  }

  void token(unsigned char c) {
    if (c == '(') {
      ++parenDepth_;
      ++i_;
    } else if (c == ')') {
      if (parenDepth_ > 0) --parenDepth_;
      ++i_;
    } else if (c == '\'') {
      skipString(/*escapes=*/false);
    } else if (c == '"') {
      skipQuotedIdentifier();
    } else if (c == '$') {
      dollar();
    } else if (isDigit(c)) {
      // A number directly followed by a letter is one (faulty) token to the
      // server, so that letter cannot start an E'' string or a keyword.
      while (isDigit(at(i_))) ++i_;
      if (isIdentStart(at(i_))) ++i_;
    } else if (isIdentStart(c)) {
      word();
    } else {
      ++i_;
    }
  }

  void word() {
    const size_t start = i_;
    while (i_ < s_.size() && isIdentCont(at(i_))) ++i_;
    const std::string_view w = s_.substr(start, i_ - start);
    const unsigned char next = at(i_);
    if (w.size() == 1) {
      const char letter = asciiLower(w[0]);
      if (letter == 'e' && next == '\'') {
        skipString(/*escapes=*/true);
        return;
      }
      // B'', X'' and N'' strings and U&'' / U&"" quotes: a prefix, not a word.
      if ((letter == 'b' || letter == 'x' || letter == 'n') && next == '\'') return;
      if (letter == 'u' && next == '&' && (at(i_ + 1) == '\'' || at(i_ + 1) == '"')) return;
    }
    countWord(w);
  }

  // Tracks whether the statement is CREATE [OR REPLACE] FUNCTION|PROCEDURE,
  // whose SQL body BEGIN ATOMIC ... END holds semicolons of its own; CASE
  // inside such a body ends with END too.
  void countWord(std::string_view w) {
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

  void skipLineComment() {
    while (i_ < s_.size() && !isNewline(at(i_))) ++i_;
  }

  void skipBlockComment() {
    int depth = 1;
    i_ += 2;
    while (i_ < s_.size()) {
      if (at(i_) == '/' && at(i_ + 1) == '*') {
        ++depth;
        i_ += 2;
      } else if (at(i_) == '*' && at(i_ + 1) == '/') {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
  }

  // From the opening quote at i_ past the closing one. '' is a quote inside
  // the string; with `escapes` (an E'' string) a backslash escapes the next
  // byte, and the string goes on in a literal that follows after white space
  // holding a line break, as the server joins them.
  void skipString(bool escapes) {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = at(i_);
      if (escapes && c == '\\') {
        i_ += 2;
      } else if (c == '\'') {
        if (at(i_ + 1) == '\'') {
          i_ += 2;
          continue;
        }
        ++i_;
        if (!escapes) return;
        const size_t quote = continuation(i_);
        if (quote == npos) return;
        i_ = quote + 1;
      } else {
        ++i_;
      }
    }
    if (i_ > s_.size()) i_ = s_.size();
  }

  // The offset of the quote that continues a string literal ending before
  // `from`: white space and line comments with at least one line break, then
  // a quote. npos when none follows.
  size_t continuation(size_t from) const {
    size_t k = from;
    auto comment = [&] {
      while (k < s_.size() && !isNewline(at(k))) ++k;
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
    if (k >= s_.size() || !isNewline(at(k))) return npos;
    ++k;
    while (k < s_.size()) {
      if (isSpace(at(k))) {
        ++k;
      } else if (at(k) == '-' && at(k + 1) == '-') {
        comment();
        if (k >= s_.size()) return npos;  // a comment must end in a line break here
      } else {
        break;
      }
    }
    return at(k) == '\'' && k < s_.size() ? k : npos;
  }

  void skipQuotedIdentifier() {
    ++i_;
    while (i_ < s_.size()) {
      if (at(i_) == '"') {
        if (at(i_ + 1) != '"') {
          ++i_;
          return;
        }
        ++i_;
      }
      ++i_;
    }
  }

  // A dollar sign: a parameter ($1), the start of a dollar-quoted body
  // ($$ or $tag$), or a lone character.
  void dollar() {
    size_t k = i_ + 1;
    if (isDigit(at(k))) {
      while (isDigit(at(k))) ++k;
      i_ = k;
      return;
    }
    if (isIdentStart(at(k))) {
      while (k < s_.size() && isTagCont(at(k))) ++k;
    }
    if (at(k) != '$' || k >= s_.size()) {
      ++i_;  // the letters after it are read as a word
      return;
    }
    const std::string_view tag = s_.substr(i_, k - i_ + 1);
    const size_t close = s_.find(tag, k + 1);
    i_ = close == npos ? s_.size() : close + tag.size();
  }

  void finish(size_t end) {
    spans_.push_back({begin_, end, code_ == npos ? end : code_});
    begin_ = end;
    code_ = npos;
    parenDepth_ = 0;
    beginDepth_ = 0;
    wordCount_ = 0;
    for (char& f : firstWords_) f = 0;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<StatementSpan> spans_;
  // The statement being read.
  size_t begin_ = 0;
  size_t code_ = npos;
  int parenDepth_ = 0;
  int beginDepth_ = 0;
  size_t wordCount_ = 0;
  char firstWords_[4] = {};
};

}  // namespace

std::vector<StatementSpan> SplitStatements(std::string_view script) {
  return Splitter(script).Run();
}

}  // namespace tarnix::postgres
