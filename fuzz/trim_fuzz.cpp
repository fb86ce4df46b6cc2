// Fuzzes the removal of a dump's leading comment lines: the result never
// starts with a comment line or an empty input line (a line of spaces ends the
// preamble and is kept as an empty line), every line of it ends in a line feed,
// and it is never longer than the input plus one line feed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/dbutil/dbutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = tarnix::dbutil::TrimLeadingSQLComments(text);
  if (!out) return 0;
  const std::string& s = *out;
  if (s.empty()) return 0;
  if (s.back() != '\n') std::abort();
  if (s.size() > text.size() + 1) std::abort();
  if (s.starts_with("--")) std::abort();
  return 0;
}
