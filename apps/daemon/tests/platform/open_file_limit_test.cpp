#include "platform/open_file_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keshd::platform {
namespace {

// In a child process, so the test process keeps its own limit: sets the
// soft limit to `soft` (at most the hard one), raises it, and exits 0 when
// the soft limit is then the hard one and was reported so.
int raise_from(rlim_t soft) {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = std::min(soft, hard);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    const auto raised = raise_open_file_limit();
    ::getrlimit(RLIMIT_NOFILE, &limit);
    ::_exit(raised && *raised == hard && limit.rlim_cur == hard && limit.rlim_max == hard ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenFileLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  EXPECT_EQ(raise_from(256), 0);
}

TEST(OpenFileLimitTest, ASoftLimitAtTheHardOneStays) {
  EXPECT_EQ(raise_from(RLIM_INFINITY), 0);
}

}  // namespace
}  // namespace keshd::platform
