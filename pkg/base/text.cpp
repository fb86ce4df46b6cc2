/*
 * Trims, folds, lower-cases, decodes and escapes text held as bytes. The Unicode trim and the
 * escaping both walk their input with DecodeUtf8 and step by the length it reports; that length is
 * at least 1 even for a malformed byte, so the loops always advance.
 */
#include "pkg/base/text.h"

namespace tarnix::base {
namespace {

// True iff the code point `r` has the Unicode White_Space property.
bool IsUnicodeSpace(long r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are spaces; U+200B, the zero width space, falls just outside.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  return TrimAsciiSpaceRight(s);
}

std::string_view TrimAsciiSpaceRight(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      // A run is only remembered here and written before the next kept byte. A leading run finds
      // `out` empty and a trailing run meets no further byte, so neither leaves a space.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

Utf8Char DecodeUtf8(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the sequence length, its payload bits and the
  // smallest code point that length may encode (longer forms are invalid).
  size_t n;
  long cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // C0 80 decodes to 0, below its minimum of 0x80, and is refused with length 1, so a caller
  // resumes at the very next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // The value s.size() also means that none was found yet.
  size_t first = s.size();  // start of the first character that is no space
  size_t end = 0;           // end of the last one
  for (size_t i = 0; i < s.size();) {
    Utf8Char ch = DecodeUtf8(s, i);
    if (ch.codePoint < 0 || !IsUnicodeSpace(ch.codePoint)) {
      if (first == s.size()) first = i;
      // Moves on with each non-space character, so spaces between two of them are kept.
      end = i + ch.length;
    }
    i += ch.length;
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string EscapeControlBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Char ch = DecodeUtf8(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Tab and carriage return are also below 0x20, so they must be tested before the general case.
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f || ch.codePoint < 0) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    } else if (ch.codePoint >= 0x80 && ch.codePoint <= 0x9f) {
      out += {'\\', 'u', '0', '0', kHex[ch.codePoint >> 4], kHex[ch.codePoint & 0xf]};
    } else {
      out.append(s.substr(i, ch.length));
    }
    i += ch.codePoint < 0 ? 1 : ch.length;
  }
  return out;
}

}  // namespace tarnix::base
