// The program's log: one line per message on standard error, each starting
// with the local date and time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

namespace tarnix::base {

// The prefix for time `t` in the local time zone, trailing space included.
std::string LogPrefix(std::time_t t);
// Writes prefix, `message` and a line feed to `out` (standard error by
// default) and flushes.
void LogLine(std::string_view message);
void LogLine(std::ostream& out, std::string_view message);

}  // namespace tarnix::base
