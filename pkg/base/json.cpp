/*
 * Builds JSON by appending to one string, with no tree in between. Keys, scalars and opening
 * brackets first call separate(), which settles the comma from two pieces of state: a stack with
 * one flag per open container, and a mark that a key was just written. Closing brackets skip it
 * and pop the stack.
 */
#include "pkg/base/json.h"

#include <cmath>
#include <cstdio>

#include "pkg/base/text.h"

namespace tarnix::base {

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and fail the test
    // below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Char decoded = DecodeUtf8(text, i);
      if (decoded.codePoint < 0) {
        out += "\\ufffd";
      } else {
        out.append(text.substr(i, decoded.length));
      }
      // A malformed byte counts as length 1, so decoding resumes at the very next byte.
      i += decoded.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0f];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void JsonWriter::separate() {
  // The key already wrote any comma, so its value must not add another.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!nonEmpty_.empty()) {
    if (nonEmpty_.back()) text_ += ',';
    nonEmpty_.back() = true;
  }
}

JsonWriter& JsonWriter::open(char bracket) {
  separate();
  text_ += bracket;
  // Pushed after separate(), which has to mark the parent as non-empty, not the new container.
  nonEmpty_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  text_ += bracket;
  if (!nonEmpty_.empty()) nonEmpty_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return open('{'); }
JsonWriter& JsonWriter::EndObject() { return close('}'); }
JsonWriter& JsonWriter::BeginArray() { return open('['); }
JsonWriter& JsonWriter::EndArray() { return close(']'); }

JsonWriter& JsonWriter::Key(std::string_view name) {
  separate();
  text_ += JsonQuote(name);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  separate();
  text_ += JsonQuote(value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  separate();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Number(double value) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) return Null();
  // Null() calls separate() itself, so calling it before the finite check would write two commas.
  separate();
  char buf[64];
  // 2 gives "2.000", then "2." and "2"; the point stops the trimming, so 1e12 keeps its zeros.
  std::snprintf(buf, sizeof buf, "%.3f", value);
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  // -0.0001 rounds to "-0.000" and is trimmed to "-0".
  if (text == "-0") text = "0";
  text_ += text;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  separate();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  separate();
  text_ += "null";
  return *this;
}

}  // namespace tarnix::base
