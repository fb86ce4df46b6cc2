// Durations as the progress lines print them: "0s", "950ns", "1.5µs",
// "12.345ms", "1.5s", "1m30s", "2h0m0s"; a negative duration gets a minus.
#pragma once

#include <chrono>
#include <string>

namespace tarnix::base {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarnix::base
