// A small writer of JSON text, for output that other programs read.
//
// JsonWriter builds one value into a string, compactly, with no line breaks,
// so that a program can print one object per line. Keys and strings are
// escaped so that any bytes give valid JSON: quotes, backslashes and control
// characters are escaped, and a byte that starts no valid UTF-8 sequence
// becomes U+FFFD (JSON text must be UTF-8). The writer checks nothing about
// nesting: callers pair Begin and End and give a Key before each member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::base {

// `text` as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of the object being written.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  // `value` with up to three decimals, trailing zeros dropped ("1.5", "2").
  JsonWriter& Number(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // The text written so far.
  const std::string& Text() const { return text_; }

 private:
  // Writes the comma that separates this value from the one before it.
  void separate();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);

  std::string text_;
  // One entry per open object or array: whether it has a member yet.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};

}  // namespace tarnix::base
