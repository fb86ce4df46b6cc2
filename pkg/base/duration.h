// Durations as the progress lines print them: "0s", "950ns", "1.5µs",
// "12.345ms", "1.5s", "1m30s", "2h0m0s"; a negative duration gets a minus.
// Settings read durations back in the same notation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnix::base {

std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration written as FormatDuration prints one: an optional sign,
// then one or more decimal numbers (a fraction allowed), each followed by a
// unit out of ns, us, µs, ms, s, m, h ("30s", "1m30s", "1.5h", "250ms"); a
// bare "0" is zero. Error "invalid duration \"TEXT\"" for anything else, and
// for a value beyond about 292 years.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tarnix::base
