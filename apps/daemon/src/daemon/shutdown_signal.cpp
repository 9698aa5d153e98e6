/*
 * Waits for the first SIGTERM or SIGINT through an Asio signal set, then sets both to be ignored.
 * The set sits in an inner block because its destruction resets the handling, which would undo an
 * earlier SIG_IGN.
 */
#include "daemon/shutdown_signal.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

namespace keshd::daemon {
namespace {

void add_or_die(boost::asio::signal_set& signals, int sig, const char* what) {
  boost::system::error_code error;
  signals.add(sig, error);
  if (!error) return;
  std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
  std::abort();
}

}  // namespace

boost::asio::awaitable<void> shutdown_signal() {
  {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
    add_or_die(signals, SIGTERM, "install SIGTERM handler");
    add_or_die(signals, SIGINT, "install SIGINT handler");
    // as_tuple returns an error as a value, so a cancelled wait does not throw.
    co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // The signal set put the default handling back as it went away.
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
}

}  // namespace keshd::daemon
