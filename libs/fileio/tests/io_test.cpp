/*
 * Tests the thin layer over open, read, write, fsync and close: interrupted calls, error codes,
 * the cap on bytes read, and the release of descriptors. Pipes stand in where a test needs a
 * blocking peer or an end of file, and files in a temporary home where it needs a real file.
 * Errors that are hard to cause for real come from ScopedFault, whose plan lasts as long as the
 * guard, so the scope of a guard decides which calls it can hit.
 */
#include "quorval/fileio/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "files.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::fileio {
namespace {

namespace fs = std::filesystem;
using fault::Call;
using fault::ScopedFault;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(RetryEintr, CallsAgainOnlyWhileInterrupted) {
  int calls = 0;
  const int result = retry_eintr([&] {
    ++calls;
    // Calls one and two report EINTR and the third returns 5, so the loop must make exactly three.
    if (calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 5;
  });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(calls, 3);

  calls = 0;
  const int failed = retry_eintr([&] {
    ++calls;
    // Any other error must end the loop after one call, with errno left as the call set it.
    errno = EACCES;
    return -1;
  });
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(calls, 1);
}

TEST(OpenFd, AddsCloseOnExec) {
  auto fd = open_fd("/dev/null", O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(OpenFd, ReportsTheSystemError) {
  auto fd = open_fd("/nonexistent/file", O_RDONLY);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error(), std::error_code(ENOENT, std::system_category()));
}

// A signal in the middle of any call of a loop is retried, not reported.
TEST(EintrLoops, InterruptedCallsAreRetried) {
  quorval::testing::TempHome home;
  const fs::path file = home.home() / "data";
  {
    // Both guards are alive together, each counting its own kind of call, so the open and the
    // write are each interrupted once.
    const ScopedFault open_interrupted(Call::Open, EINTR);
    const ScopedFault write_interrupted(Call::Write, EINTR);
    auto fd = open_fd(file, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(write_all(fd->get(), "payload"));
    EXPECT_TRUE(open_interrupted.fired());
    EXPECT_TRUE(write_interrupted.fired());
  }
  // Interrupts the second read, when the first has already brought bytes: the retry must keep
  // them.
  const ScopedFault read_interrupted(Call::Read, EINTR, 2);
  auto fd = open_fd(file, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  auto content = read_all(fd->get(), 100);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "payload");
  EXPECT_TRUE(read_interrupted.fired());
}

TEST(EintrLoops, OtherErrorsEndTheLoopWithTheirCode) {
  Pipe pipe = make_pipe();
  {
    const ScopedFault fault(Call::Write, ENOSPC);
    auto written = write_all(pipe.write_end.get(), "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::error_code(ENOSPC, std::system_category()));
  }
  // The pipe is empty and its write end still open, so a read that reached it would wait without
  // end. The planned error has to come first.
  const ScopedFault fault(Call::Read, EIO);
  auto read = read_all(pipe.read_end.get(), 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), std::error_code(EIO, std::system_category()));
}

// More than a pipe holds, so the writer is woken again and again while a
// reader drains the other end.
TEST(WriteAll, LargeWritesArriveWhole) {
  Pipe pipe = make_pipe();
  // One MiB, where a Linux pipe holds 64 KiB by default. The repeating alphabet makes a lost or
  // misplaced piece show in the comparison.
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    // The cap is exactly the payload's length, which must still be accepted.
    auto content = read_all(pipe.read_end.get(), payload.size());
    if (content) received = std::move(*content);
  });
  EXPECT_TRUE(write_all(pipe.write_end.get(), payload));
  // Closing the write end gives the reader its end of file. Without it read_all would go on
  // waiting and the join below would not return.
  pipe.write_end.reset();
  reader.join();
  // The reader thread writes this string, so it may be looked at only after the join.
  EXPECT_EQ(received, payload);
}

TEST(ReadAll, CapsTheBytesItTakes) {
  // Ten bytes are sent. A cap of 10 takes them whole; a cap of 9 must give an error, not the first
  // nine bytes.
  for (const std::size_t cap : {9u, 10u}) {
    SCOPED_TRACE(cap);
    Pipe pipe = make_pipe();
    ASSERT_TRUE(write_all(pipe.write_end.get(), "0123456789"));
    pipe.write_end.reset();
    auto content = read_all(pipe.read_end.get(), cap);
    if (cap < 10) {
      ASSERT_FALSE(content.has_value());
      EXPECT_EQ(content.error(), std::errc::file_too_large);
    } else {
      ASSERT_TRUE(content.has_value());
      EXPECT_EQ(*content, "0123456789");
    }
  }
}

TEST(CloseFd, ReportsCloseErrorsButAlwaysReleases) {
  Pipe pipe = make_pipe();
  // The number is noted before the move, since the pipe's UniqueFd gives up its descriptor then.
  const int raw = pipe.write_end.get();
  const ScopedFault fault(Call::Close, EIO);
  auto closed = close_fd(std::move(pipe.write_end));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), std::error_code(EIO, std::system_category()));
  EXPECT_FALSE(test::is_open(raw));
}

TEST(CloseFd, AnInterruptedCloseIsNoError) {
  Pipe pipe = make_pipe();
  const int raw = pipe.write_end.get();
  const ScopedFault fault(Call::Close, EINTR);
  // Linux has already freed the descriptor when close reports EINTR. Closing again could hit a
  // descriptor that another thread has just been given.
  EXPECT_TRUE(close_fd(std::move(pipe.write_end)).has_value());
  EXPECT_TRUE(fault.fired());
  EXPECT_FALSE(test::is_open(raw));
}

TEST(SyncFd, ReportsTheFailure) {
  quorval::testing::TempHome home;
  auto fd = open_fd(home.home() / "file", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd.has_value());
  // A good sync before the fault is armed shows that the later error comes from the plan and not
  // from the file.
  EXPECT_TRUE(sync_fd(fd->get()).has_value());
  const ScopedFault fault(Call::Fsync, EIO);
  auto synced = sync_fd(fd->get());
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), std::error_code(EIO, std::system_category()));
}

}  // namespace
}  // namespace quorval::fileio
