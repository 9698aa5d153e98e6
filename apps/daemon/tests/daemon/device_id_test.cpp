#include "daemon/device_id.hpp"

#include <gtest/gtest.h>

#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon {
namespace {

// The process-wide identifier: computed once, the same for every caller.
TEST(DaemonDeviceIdTest, ProcessIdentifierIsComputedOnce) {
  quorval::testing::TempHome home_;
  home_.set_env("KESHD_DEVICE_ID", " from-env ");
  const std::string first = daemon_device_id(Layout(home_.keshd_home()));
  EXPECT_EQ(first, "from-env");
  home_.set_env("KESHD_DEVICE_ID", "changed");
  EXPECT_EQ(daemon_device_id(Layout(home_.keshd_home())), first);
}

}  // namespace
}  // namespace keshd::daemon
