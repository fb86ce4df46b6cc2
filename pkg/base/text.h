// Small text helpers shared by every layer: white-space trims, UTF-8
// decoding and ASCII lower-casing.
//
// Text here is bytes. The ASCII helpers look at nothing but the six C-locale
// white-space bytes (" \t\n\v\f\r") and the letters A-Z, whatever the
// process locale, so a trim never depends on the environment it runs in. The
// UTF-8 helpers take a malformed byte (a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF, a cut-off sequence) as one
// character of its own rather than failing, which is what a reader counting
// positions or trimming a line wants. Every function returns a view into its
// argument or a fresh string; none keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix::base {

// True iff `c` is one of " \t\n\v\f\r".
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without its leading and trailing ASCII white space.
std::string_view TrimAsciiSpace(std::string_view s);

// `s` without its trailing ASCII white space.
std::string_view TrimAsciiSpaceRight(std::string_view s);

// `s` with each run of spaces, tabs, line feeds and carriage returns made one
// space, and none at either end: text that differs only in its layout folds
// to the same line.
std::string CollapseSpace(std::string_view s);

// One decoded UTF-8 character: the code point, or -1 for a byte that starts
// no valid sequence, and the bytes it takes (1 for such a byte).
struct Utf8Char {
  long codePoint;
  size_t length;
};

// Decodes the character at s[i]; `i` must be less than s.size().
Utf8Char DecodeUtf8(std::string_view s, size_t i);

// `s` without its leading and trailing Unicode white space, read as UTF-8
// (a malformed byte is never white space).
std::string_view TrimUnicodeSpace(std::string_view s);

// `c` with A-Z turned into a-z; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z turned into a-z; every other byte unchanged.
std::string AsciiLower(std::string_view s);

// `s` as it may be shown on a terminal or in a log line: a tab as "\t", a
// carriage return as "\r", every other C0 control byte, DEL and each byte
// that starts no valid UTF-8 sequence as "\xNN", and a C1 control character
// (U+0080 to U+009F) as "\u00NN"; everything else unchanged. A file name
// holding a line feed or ESC thus cannot forge a log line or drive the
// terminal. Use it for every file name (and other user text) that is
// printed, outside of JSON, which escapes on its own.
std::string EscapeControlBytes(std::string_view s);

}  // namespace tarnix::base
