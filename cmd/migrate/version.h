// The program's version, as -version prints it.
#pragma once

#include <string_view>

namespace tarnix::cli {

// The project's version ("0.1.0"), followed by " (commit HASH)" when the
// binary was built from a git checkout, HASH ending in "-dirty" when tracked
// files had changes. Fixed at build time.
std::string_view ProgramVersion();

}  // namespace tarnix::cli
