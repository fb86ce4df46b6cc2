// The program's log lines on standard error, each on one line and in order
// with what standard output has printed before it.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::cli {

// Writes `message` through the program's log on standard error, after
// flushing standard output so that progress and log lines keep their order
// on a terminal.
void logLine(std::string_view message);

// `text` on one line: every line break, with the white space around it,
// becomes "; ". A tool's complaint often spans lines (pg_dump writes an
// "error:" and a "detail:" line), and a log entry must stay one line.
std::string oneLine(std::string_view text);

}  // namespace tarnix::cli
