// The daemon's exit over a real supervisor and runtime table: the refresh
// auto-apply task is aborted before anything else is stopped, and the HTTP
// API stops before the channels and runtimes it reaches.

#include "daemon/server/shutdown/exit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/spawned.hpp"
#include "quorval/fileio/atomic.hpp"
#include "runtime/supervisor/auto_apply.hpp"
#include "runtime/supervisor/supervisor_fixture.hpp"

namespace keshd::daemon::server::shutdown {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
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

// The HTTP API goes first, so that no request reaches a channel or runtime
// that is stopping; the files telling clients where the daemon is go last.
TEST_F(Exit, TheHttpApiStopsFirstAndTheClientFilesGoLast) {
  asio::io_context io;
  const fs::path port_file = home_.home() / "http.port";
  ASSERT_TRUE(quorval::fileio::replace_file(port_file, "1234"));

  // Each stop notes what has happened since the last one, in order.
  std::vector<std::string> order;
  const auto catch_up = [&] {
    const auto noted = [&](const std::string& step) { return std::ranges::find(order, step) != order.end(); };
    if (!fake_->calls.empty() && !noted("runtimes")) order.push_back("runtimes");
    if (!fs::exists(port_file) && !noted("files")) order.push_back("files");
  };
  ExitServices services{
      .refresh_auto_apply_task = nullptr,
      .stop_http = [&]() -> asio::awaitable<void> {
        catch_up();
        order.push_back("http");
        co_return;
      },
      .stop_channels = [&]() -> asio::awaitable<void> {
        catch_up();
        order.push_back("channels");
        co_return;
      },
      .runtimes = manager_,
      .files_to_remove = {port_file},
  };
  auto exit = keshd::testing::spawn(io, shutdown_for_exit(std::move(services)));
  io.poll();
  ASSERT_TRUE(exit->done());
  catch_up();
  EXPECT_EQ(order, (std::vector<std::string>{"http", "channels", "runtimes", "files"}));
}

}  // namespace
}  // namespace keshd::daemon::server::shutdown
