// Small helpers shared by the units of the PostgreSQL driver; not part of
// its interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::postgres {

// The pieces of `s` between every `sep`; "" gives one empty piece.
std::vector<std::string> splitOn(std::string_view s, char sep);

// `s` as a decimal int, or nullopt when it is empty, holds anything else or
// is out of range.
std::optional<int> parseDecimal(std::string_view s);

// The elements of a search_path value, split at every comma and trimmed;
// blank elements stay as "" (callers skip them). "" gives one "" element.
std::vector<std::string> splitSearchPath(std::string_view searchPath);

// True iff `name` resolves to an executable file the way the process runner
// looks it up: as given when it holds a "/", else through PATH (the system's
// default search path when PATH is unset).
bool executableOnPath(const std::string& name);

}  // namespace tarnix::postgres
