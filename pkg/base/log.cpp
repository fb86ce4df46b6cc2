#include "pkg/base/log.h"

#include <iostream>

namespace tarnix::base {

std::string LogPrefix(std::time_t t) {
  std::tm local{};
  if (!localtime_r(&t, &local)) return "0000/00/00 00:00:00 ";
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void LogLine(std::string_view message) { LogLine(std::cerr, message); }

void LogLine(std::ostream& out, std::string_view message) {
  // One write per line, so lines of a log shared with a child process do
  // not interleave mid-line.
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  line += '\n';
  out << line;
  out.flush();
}

}  // namespace tarnix::base
