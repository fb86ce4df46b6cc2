// The front end's tests run with the program's dialects and built-in sets
// registered, as main registers them before anything else.
#include <gtest/gtest.h>

#include "cmd/migrate/run.h"

namespace tarnix::cli {
namespace {

class DialectsEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { RegisterDialects(); }
};

[[maybe_unused]] ::testing::Environment* const kDialects =
    ::testing::AddGlobalTestEnvironment(new DialectsEnvironment);

}  // namespace
}  // namespace tarnix::cli
