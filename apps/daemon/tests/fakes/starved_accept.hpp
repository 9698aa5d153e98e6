#pragma once

// A listener whose process runs out of descriptors while a client waits in
// its backlog. In a child process (forked while the test process has no
// other threads): `start` starts the listener on a fresh io_context and
// returns a client descriptor connected to it with its request sent; then
// the soft descriptor limit is lowered to the lowest free descriptor, so
// every accept fails with "Too many open files", and the io_context runs for
// `starved_for`. The events holding `warning` are counted; then the limit
// goes back and the io_context runs until the client has its answer (at
// most a generous while). The child reports both through a pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <sstream>
#include <string>

#include "fakes/log_capture.hpp"

namespace keshd::testing {

// The sanitizers' own checks open descriptors (a pipe to probe memory, the
// process maps for a stack), so a process that has none left fails inside
// them instead of in the listener: the scene only plays without them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitizersNeedDescriptors = true;
#else
inline constexpr bool kSanitizersNeedDescriptors = false;
#endif
#else
inline constexpr bool kSanitizersNeedDescriptors = false;
#endif

struct StarvedAccept {
  int warnings = -1;    // events holding the warning while descriptors were out
  bool served = false;  // the client got its answer once they were back
  std::string failure;  // why the child could not play the scene, if it could not
};

inline StarvedAccept run_starved_accept(const std::function<int(boost::asio::io_context&)>& start,
                                        const std::string& warning, std::chrono::milliseconds starved_for) {
  int report[2];
  if (::pipe(report) != 0) return {.failure = "pipe"};
  const pid_t child = ::fork();
  if (child < 0) return {.failure = "fork"};
  if (child == 0) {
    ::close(report[0]);
    std::string text;
    try {
      LogCapture log;
      boost::asio::io_context io;
      const int client = start(io);
      rlimit before{};
      ::getrlimit(RLIMIT_NOFILE, &before);
      const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::close(lowest_free);
      rlimit starved = before;
      starved.rlim_cur = static_cast<rlim_t>(lowest_free);
      ::setrlimit(RLIMIT_NOFILE, &starved);
      io.run_for(starved_for);
      const int warnings = log.count(warning);
      ::setrlimit(RLIMIT_NOFILE, &before);
      bool served = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!served && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(20));
        pollfd readable{client, POLLIN, 0};
        served = ::poll(&readable, 1, 0) > 0;
      }
      text = std::to_string(warnings) + " " + (served ? "1" : "0");
    } catch (const std::exception& error) {
      text = std::string("failed: ") + error.what();
    }
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  StarvedAccept result;
  std::istringstream in(text);
  int served = 0;
  if (!(in >> result.warnings >> served)) result.failure = text.empty() ? "the child reported nothing" : text;
  result.served = served == 1;
  return result;
}

// What every listener shows: it tried (and failed) while descriptors were
// out, but paced itself, and served the client once they were back. A
// pause of 200 ms allows about five attempts a second; a spin, thousands.
inline void expect_paced_and_recovered(const StarvedAccept& result) {
  ASSERT_EQ(result.failure, "");
  EXPECT_GE(result.warnings, 1);
  EXPECT_LE(result.warnings, 10);
  EXPECT_TRUE(result.served);
}

}  // namespace keshd::testing
