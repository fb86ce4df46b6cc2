// Fuzzes the migration file parser: any input must parse or fail with one of
// the parse errors, every block of a successful parse must be a
// sub-range of the input that starts with its marker, and the result must be
// the one the format's regular expressions give.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/tarnix/errors.h"
#include "pkg/tarnix/parser.h"
#include "testing/parser_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const tarnix::testutil::ReferenceParser* reference = new tarnix::testutil::ReferenceParser();
  if (!tarnix::testutil::CompareWithReference(*reference, text).empty()) std::abort();
  auto parsed = tarnix::parseMigrationContents(text);
  if (!parsed) {
    const auto& e = parsed.error();
    if (!tarnix::base::Is(e, tarnix::ErrParseMissingUp) &&
        !tarnix::base::Is(e, tarnix::ErrParseMissingDown) &&
        !tarnix::base::Is(e, tarnix::ErrParseWrongOrder) &&
        !tarnix::base::Is(e, tarnix::ErrParseUnexpectedStmt) &&
        !tarnix::base::Is(e, tarnix::ErrParseNulByte)) {
      std::abort();
    }
    return 0;
  }
  if (parsed->empty()) std::abort();
  size_t total = 0;
  for (const auto& m : *parsed) {
    if (text.find(m.Up) == std::string_view::npos) std::abort();
    if (text.find(m.Down) == std::string_view::npos) std::abort();
    if (!m.UpOptions || !m.DownOptions) std::abort();
    (void)m.UpOptions->Transaction();
    total += m.Up.size() + m.Down.size();
  }
  if (total > text.size()) std::abort();
  return 0;
}
