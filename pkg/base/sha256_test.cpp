/*
 * Runs a table of texts, from empty to a million bytes, through the digest function and compares
 * each result with a fixed value.
 */
#include "pkg/base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.h"

namespace tarnix::base {
namespace {

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    // A std::string carries its length, so the text with a NUL keeps all 3 bytes.
    std::string text;
    std::string digest;
  };
  for (const Case& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           // A NUL byte is hashed like any other, never the end of the text.
           {std::string("a\0b", 3),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
           {std::string(1000000, 'a'),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    Result<std::string> got = Sha256Hex(c.text);
    TARNIX_ASSERT_OK(got);
    // Names the size, since the longest text would flood the failure message.
    EXPECT_EQ(*got, c.digest) << "for a text of " << c.text.size() << " bytes";
  }
}

}  // namespace
}  // namespace tarnix::base
