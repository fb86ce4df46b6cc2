/*
 * Flushes standard output ahead of each log line, and folds multi-line text in one forward pass.
 */
#include "cmd/migrate/log_line.h"

#include <iostream>

#include "pkg/base/log.h"
#include "pkg/base/text.h"

namespace tarnix::cli {

void logLine(std::string_view message) {
  std::cout.flush();
  base::LogLine(message);
}

std::string oneLine(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n' && text[i] != '\r') {
      out += text[i++];
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    while (i < text.size() && base::IsAsciiSpace(text[i])) ++i;
    // Breaks at either end add no separator: "\na \n\n b\n" becomes "a; b", and text of only
    // breaks becomes empty.
    if (i < text.size() && !out.empty()) out += "; ";
  }
  return out;
}

}  // namespace tarnix::cli
