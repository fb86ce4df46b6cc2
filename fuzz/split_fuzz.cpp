// Fuzzes the PostgreSQL statement splitter: for any input it must not crash,
// its pieces must be non-empty and concatenate back to the input, each
// piece's statement start must lie inside it, and a piece split again must
// come back whole (the splitter starts every statement afresh).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/driver/postgres/split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t next = 0;
  for (const tarnix::StatementSpan& s : tarnix::postgres::SplitStatements(text)) {
    if (s.begin != next || s.end <= s.begin || s.code < s.begin || s.code > s.end) std::abort();
    next = s.end;
    auto again = tarnix::postgres::SplitStatements(text.substr(s.begin, s.end - s.begin));
    if (again.size() != 1 || again[0].end != s.end - s.begin || again[0].code != s.code - s.begin) {
      std::abort();
    }
  }
  if (next != text.size()) std::abort();
  return 0;
}
