#include "pkg/base/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace tarnix::base {
namespace {

// Appends the `prec` lowest decimal digits of `v` as a fraction (".5", not
// ".500"; nothing when they are all zero) and returns `v` without them.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  char digits[16];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    while (n > 0) out += digits[--n];
  }
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // The magnitude as unsigned, so the most negative value does not overflow.
  const uint64_t abs = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (ns < 0) out += '-';
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (abs < kSecond) {
    if (abs < kMicro) return out + std::to_string(abs) + "ns";
    std::string fraction;
    uint64_t whole;
    const char* unit;
    if (abs < kMilli) {
      whole = AppendFraction(fraction, abs, 3);
      unit = "\u00b5s";
    } else {
      whole = AppendFraction(fraction, abs, 6);
      unit = "ms";
    }
    return out + std::to_string(whole) + fraction + unit;
  }
  std::string fraction;
  uint64_t seconds = AppendFraction(fraction, abs, 9);
  const uint64_t hours = seconds / 3600;
  const uint64_t minutes = seconds / 60 % 60;
  seconds %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds) + fraction + "s";
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [text] { return Errorf("invalid duration \"%s\"", text); };
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  // Longer names first, so "ms" is not read as "m" followed by "s".
  static constexpr std::array<Unit, 7> kUnits{{{"ns", 1},
                                               {"us", 1000},
                                               {"\u00b5s", 1000},
                                               {"ms", 1000000},
                                               {"s", 1000000000},
                                               {"m", 60000000000},
                                               {"h", 3600000000000}}};
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > (kMax - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool hasWhole = i > 0;
    // The fraction, as digits over a power of ten, kept to 18 digits: finer
    // than a nanosecond of any unit.
    uint64_t fraction = 0, scale = 1;
    bool hasFraction = false;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && isDigit(s[i]); ++i) {
        hasFraction = true;
        if (scale < 1000000000000000000ull) {
          fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!hasWhole && !hasFraction) return invalid();
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    s.remove_prefix(unit->name.size());
    if (whole > kMax / unit->ns) return invalid();
    uint64_t value = whole * unit->ns;
    // fraction/scale < 1, so this stays below one unit; long double keeps
    // the 64 bits that a double would round.
    value +=
        static_cast<uint64_t>(static_cast<long double>(fraction) *
                              static_cast<long double>(unit->ns) / static_cast<long double>(scale));
    if (value > kMax - total) return invalid();
    total += value;
  }
  const int64_t signedTotal = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -signedTotal : signedTotal);
}

}  // namespace tarnix::base
