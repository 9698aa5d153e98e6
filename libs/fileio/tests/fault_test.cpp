/*
 * Tests the seam that makes a chosen call fail with a chosen error, mostly on opens of /dev/null.
 * A plan counts the calls of its kind and fails the one it names. ScopedFault ends its plan with
 * the scope, while arm keeps one until disarm_all, which the tests using arm therefore call.
 */
#include "quorval/fileio/fault.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "quorval/fileio/io.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::fileio::fault {
namespace {

bool opens() {
  return open_fd("/dev/null", O_RDONLY).has_value();
}

TEST(FailureSeam, OnlyTheNthCallFails) {
  const ScopedFault fault(Call::Open, EMFILE, 3);
  EXPECT_TRUE(opens());
  EXPECT_TRUE(opens());
  EXPECT_FALSE(fault.fired());
  auto third = open_fd("/dev/null", O_RDONLY);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), std::error_code(EMFILE, std::system_category()));
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(fault.calls(), 3u);
  EXPECT_TRUE(opens());
}

TEST(FailureSeam, TheGuardDisarmsWhenItGoes) {
  {
    const ScopedFault fault(Call::Open, EMFILE, 2);
    EXPECT_TRUE(opens());
  }
  // One open was counted inside the block, so a plan still armed would fail this one.
  EXPECT_TRUE(opens());
  EXPECT_TRUE(opens());
}

TEST(FailureSeam, ProcessWidePlansLastUntilDisarmed) {
  arm(Call::Open, EACCES, 2);
  arm(Call::Fsync, EIO);
  EXPECT_TRUE(opens());
  EXPECT_FALSE(opens());
  EXPECT_TRUE(fired(Call::Open));
  EXPECT_FALSE(fired(Call::Fsync));
  disarm_all();
  EXPECT_FALSE(fired(Call::Fsync));
  quorval::testing::TempHome home;
  auto fd = open_fd(home.home() / "file", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(sync_fd(fd->get()).has_value());
}

TEST(FailureSeam, ArmingAgainReplacesThePlan) {
  arm(Call::Open, EACCES, 1);
  arm(Call::Open, EPERM, 2);
  // The replaced plan would have failed this first open with EACCES.
  EXPECT_TRUE(opens());
  auto second = open_fd("/dev/null", O_RDONLY);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().value(), EPERM);
  disarm_all();
}

}  // namespace
}  // namespace quorval::fileio::fault
