#include "cmd/migrate/version.h"

// Written by the build from the project's version and the checkout's commit.
#include "version_info.h"

namespace tarnix::cli {

std::string_view ProgramVersion() { return TARNIX_VERSION_TEXT; }

std::string_view BuildDir() { return TARNIX_BUILD_DIR; }

}  // namespace tarnix::cli
