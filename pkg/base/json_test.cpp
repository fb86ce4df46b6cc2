/*
 * Compares the quoting function and the writer with exact expected text, so a misplaced comma or a
 * wrong escape fails.
 */
#include "pkg/base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::base {
namespace {

TEST(JsonQuote, EscapesWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The control-character case passes its length, 4, because the leading NUL would otherwise end
  // the string at once. 0x7f is expected unescaped, as JsonQuote escapes only control bytes below
  // 0x20.
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"plain text", R"("plain text")"},
           {"a\"b\\c/d", R"("a\"b\\c/d")"},
           {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
           {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           // Valid UTF-8 passes unchanged; a malformed byte becomes U+FFFD.
           {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
           {"x\xFFy\xC3", R"("x\ufffdy\ufffd")"},
           {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is no character
       }) {
    EXPECT_EQ(JsonQuote(c.text), c.quoted);
  }
}

TEST(JsonWriter, NestedValuesWithCommasInPlace) {
  JsonWriter w;
  // The chain puts empty containers before further siblings: after "[]" and "{}" the comma must
  // come from the parent's flag, which closing the child uncovers again.
  w.BeginObject()
      .Key("name")
      .String("a")
      .Key("n")
      .Int(-3)
      .Key("ok")
      .Bool(true)
      .Key("none")
      .Null()
      .Key("empty")
      .BeginArray()
      .EndArray()
      .Key("list")
      .BeginArray()
      .BeginObject()
      .Key("v")
      .Int(1)
      .EndObject()
      .BeginObject()
      .EndObject()
      .String("s")
      .EndArray()
      .Key("o")
      .BeginObject()
      .Key("x")
      .Number(1.5)
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.Text(),
            R"({"name":"a","n":-3,"ok":true,"none":null,"empty":[],"list":[{"v":1},{},"s"],)"
            R"("o":{"x":1.5}})");
}

TEST(JsonWriter, NumbersKeepThreeDecimalsAtMost) {
  struct Case {
    double value;
    std::string text;
  };
  // 0.1234 is cut to three decimals, and -0.0001 rounds to zero and must lose its sign too.
  for (const Case& c : std::vector<Case>{
           {0, "0"},
           {2, "2"},
           {1.5, "1.5"},
           {0.1234, "0.123"},
           {-0.0001, "0"},
           {1e12, "1000000000000"},
       }) {
    JsonWriter w;
    w.Number(c.value);
    EXPECT_EQ(w.Text(), c.text) << c.value;
  }
}

}  // namespace
}  // namespace tarnix::base
