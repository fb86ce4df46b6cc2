/*
 * Takes the text through Nettle's init, update and digest steps in one stack context, then spells
 * each digest byte as two digits.
 */
#include "pkg/base/sha256.h"

#include <nettle/sha2.h>

namespace tarnix::base {

Result<std::string> Sha256Hex(std::string_view text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (uint8_t byte : digest) {
    // High half first: 0xba becomes "ba".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

}  // namespace tarnix::base
