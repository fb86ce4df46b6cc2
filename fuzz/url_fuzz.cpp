// Fuzzes the URL parser and printer: parsing never crashes, printing a parsed
// URL gives a text that parses again to the same parts, and the masked form
// carries the mask in place of every password.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = tarnix::base::ParseUrl(text);
  if (!u) return 0;
  std::string printed = u->String();
  auto again = tarnix::base::ParseUrl(printed);
  if (!again) std::abort();
  if (again->scheme != u->scheme || again->path != u->path || again->user != u->user ||
      again->password != u->password || again->host != u->host) {
    std::abort();
  }
  // The masked form of a URL with a scheme parses again with every password
  // replaced by the mask. Without a scheme the text may also be read as
  // libpq's keyword form, whose masking can swallow the rest of the text; a
  // password that stays visible is still a fault.
  auto masked = tarnix::base::ParseUrl(u->Masked());
  if (!u->scheme.empty()) {
    if (!masked) std::abort();
    if (u->hasPassword && masked->password != "xxxxx") std::abort();
    if (u->Query().Has("password") && masked->Query().Get("password") != "xxxxx") std::abort();
  }
  if (masked) {
    if (masked->hasPassword && masked->password != "xxxxx") std::abort();
    if (masked->Query().Has("password") && masked->Query().Get("password") != "xxxxx") std::abort();
  }
  (void)u->Query().Encode();
  (void)u->Hostname();
  (void)u->Port();
  if (u->Hosts().empty()) std::abort();
  return 0;
}
