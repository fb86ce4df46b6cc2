// SHA-256 digests of texts, through Nettle. Nettle hashes with plain
// functions; OpenSSL's libcrypto would start its provider machinery on the
// first digest, a few milliseconds of every run.
//
// The history table records the digest of each migration file as the binary
// embeds it, so that a later build can tell whether the text it would apply
// is the text that was applied. Pure functions; nothing is kept between
// calls.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnix::base {

// The SHA-256 digest of the bytes of `text` (NUL bytes included) as 64
// lower-case hexadecimal digits. Never fails; the result type stays so that
// callers need not change with the library behind it.
Result<std::string> Sha256Hex(std::string_view text);

}  // namespace tarnix::base
