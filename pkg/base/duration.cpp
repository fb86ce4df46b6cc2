#include "pkg/base/duration.h"

#include <cstdint>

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

}  // namespace tarnix::base
