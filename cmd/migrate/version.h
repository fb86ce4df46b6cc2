// The program's version, as -version prints it.
#pragma once

#include <string_view>

namespace tarnix::cli {

// The project's version ("0.1.0"), followed by " (commit HASH)" when the
// binary was built from a git checkout, HASH ending in "-dirty" when tracked
// files had changes or a migration folder held files git does not track.
// Fixed at build time.
std::string_view ProgramVersion();

// The build folder the program was built in (absolute), for the command
// that rebuilds it.
std::string_view BuildDir();

}  // namespace tarnix::cli
