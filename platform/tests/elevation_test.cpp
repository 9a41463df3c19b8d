// The rights layer's Linux side: root is the elevated user, read from the process table.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/elevation.h"

namespace qvcam::elevation {
namespace {

TEST(Elevation, RootIsElevatedAndAnotherProcessIsReadFromItsStatus) {
  auto& system = system_elevation();
  Elevation own = system.own();
  EXPECT_EQ(own, ::geteuid() == 0 ? Elevation::elevated : Elevation::not_elevated);
  EXPECT_EQ(system.of_process(static_cast<uint32_t>(::getpid())), own);
  EXPECT_EQ(system.of_process(0xFFFFFFF0u), Elevation::undetermined);
  // No shell window owns the session here, so an elevated start never relaunches itself.
  EXPECT_EQ(system.shell_process(), std::nullopt);
}

}  // namespace
}  // namespace qvcam::elevation
