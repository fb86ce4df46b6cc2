// SHA-256 digests of texts, through OpenSSL's libcrypto.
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
// lower-case hexadecimal digits. Fails only when libcrypto cannot compute the
// digest (no SHA-256 in the loaded provider), with a text that says so.
Result<std::string> Sha256Hex(std::string_view text);

}  // namespace tarnix::base
