/*
 * Checks who owns a descriptor at each point of a UniqueFd's life, by opening /dev/null and asking
 * test::is_open about the raw number afterwards. The raw number is copied out beforehand, because
 * a wrapper that has let go can no longer give it.
 */
#include "quorval/fileio/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "files.hpp"

namespace quorval::fileio {
namespace {

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesItsDescriptorWhenItGoesAway) {
  const int raw = open_null();
  ASSERT_GE(raw, 0);
  { const UniqueFd fd(raw); }
  EXPECT_FALSE(test::is_open(raw));
}

TEST(UniqueFd, MovingHandsOverOwnershipAndClosesNothing) {
  UniqueFd first(open_null());
  const int raw = first.get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), raw);
  EXPECT_TRUE(test::is_open(raw));
}

TEST(UniqueFd, MoveAssignmentClosesTheDescriptorItHeld) {
  UniqueFd target(open_null());
  const int old = target.get();
  UniqueFd source(open_null());
  const int kept = source.get();
  target = std::move(source);
  EXPECT_FALSE(test::is_open(old));
  EXPECT_EQ(target.get(), kept);
  EXPECT_TRUE(test::is_open(kept));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosing) {
  UniqueFd fd(open_null());
  // From here the number belongs to the test, which has to close it itself.
  const int raw = fd.release();
  EXPECT_FALSE(fd);
  EXPECT_TRUE(test::is_open(raw));
  ::close(raw);
}

TEST(UniqueFd, ResetClosesAndTakesTheNewDescriptor) {
  UniqueFd fd(open_null());
  const int old = fd.get();
  // Opened while old is still open, so the two numbers differ; a descriptor opened after the close
  // could reuse old's number and spoil the check on it.
  const int next = open_null();
  fd.reset(next);
  EXPECT_FALSE(test::is_open(old));
  EXPECT_EQ(fd.get(), next);
  fd.reset();
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(test::is_open(next));
}

}  // namespace
}  // namespace quorval::fileio
