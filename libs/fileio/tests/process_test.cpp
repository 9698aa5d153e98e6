// The atomic writer and the lock against real processes: killed in the middle
// of a write, and racing each other.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "files.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::fileio {
namespace {

namespace fs = std::filesystem;

// A writer killed at any moment leaves the old or the new content, readable,
// and the next write succeeds whatever temporary file the kill left.
TEST(AtomicWriterProcess, KilledWriterLeavesOldOrNewContent) {
  quorval::testing::TempHome home;
  const fs::path target = home.home() / "state.json";
  const long size = 256 * 1024;
  const std::string first(size, 'a');
  const std::string second(size / 2, 'b');
  ASSERT_TRUE(replace_file(target, first).has_value());

  // A fixed seed keeps a failure reproducible.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delay_us(0, 20'000);
  int seen_first = 0;
  int seen_second = 0;
  for (int round = 0; round < 60; ++round) {
    auto child =
        quorval::testing::Child::spawn({FILEIO_WRITER, "alternate", target.string(), std::to_string(size)});
    ASSERT_TRUE(child.wait_for_output("writing", std::chrono::seconds(30))) << child.err();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child.signal(SIGKILL);
    auto ended = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value()) << "round " << round;
    ASSERT_EQ(ended->signal, SIGKILL) << "round " << round << ": " << child.err();

    auto content = read_file(target, {.follow_symlink = false});
    ASSERT_TRUE(content.has_value()) << "round " << round << ": " << content.error().message();
    if (*content == first) {
      ++seen_first;
    } else if (*content == second) {
      ++seen_second;
    } else {
      FAIL() << "round " << round << " left " << content->size() << " bytes that are neither content";
    }
    EXPECT_EQ(test::mode_of(target), 0600u);
  }
  // Both contents were caught, so the kills did land between and during writes.
  EXPECT_GT(seen_first, 0);
  EXPECT_GT(seen_second, 0);
  ASSERT_TRUE(replace_file(target, "after").has_value());
  EXPECT_EQ(test::read_back(target), "after");
}

// Two processes adding to one counter under the lock lose no update.
TEST(FileLockProcess, ReadModifyWriteAcrossProcessesLosesNothing) {
  quorval::testing::TempHome home;
  const fs::path counter = home.home() / "counter";
  ASSERT_TRUE(replace_file(counter, "0").has_value());
  const int times = 300;
  auto one =
      quorval::testing::Child::spawn({FILEIO_WRITER, "count", counter.string(), std::to_string(times)});
  auto two =
      quorval::testing::Child::spawn({FILEIO_WRITER, "count", counter.string(), std::to_string(times)});
  for (auto* child : {&one, &two}) {
    auto ended = child->wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(ended->exit_code, 0) << child->err();
  }
  EXPECT_EQ(test::read_back(counter), std::to_string(2 * times));
}

}  // namespace
}  // namespace quorval::fileio
