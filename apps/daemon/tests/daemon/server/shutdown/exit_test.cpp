// The daemon's exit over a real supervisor and runtime table: the refresh
// auto-apply task is aborted before anything else is stopped.

#include "daemon/server/shutdown/exit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "fakes/spawned.hpp"
#include "runtime/supervisor/auto_apply.hpp"
#include "runtime/supervisor/supervisor_fixture.hpp"

namespace keshd::daemon::server::shutdown {
namespace {

namespace asio = boost::asio;
using runtime::supervisor::test_support::SupervisorFixture;

class Exit : public SupervisorFixture {};

TEST_F(Exit, TheAutoApplyTaskIsAbortedBeforeTheHttpApiStops) {
  asio::io_context io;
  auto task = runtime::supervisor::start_refresh_auto_applier_with_interval(io.get_executor(), supervisor_,
                                                                            std::chrono::hours(1));
  io.poll();
  ASSERT_FALSE(task->finished());

  // The HTTP stop lets everything already asked for run first; an abort
  // asked for before it has ended the task by then.
  bool ended_before_http = false;
  ExitServices services{
      .refresh_auto_apply_task = task,
      .stop_http = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 16 && !task->finished(); ++i)
          co_await asio::post(io, asio::use_awaitable);
        ended_before_http = task->finished();
      },
      .stop_channels = {},
      .runtimes = manager_,
      .files_to_remove = {},
  };
  auto exit = keshd::testing::spawn(io, shutdown_for_exit(std::move(services)));
  io.poll();
  ASSERT_TRUE(exit->done());
  EXPECT_TRUE(ended_before_http);
  EXPECT_TRUE(task->finished());
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"shutdown_for_exit"});
}

}  // namespace
}  // namespace keshd::daemon::server::shutdown
