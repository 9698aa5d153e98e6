/*
 * Exercises attachment lists kept per turn id behind free functions: open starts a list, attach
 * appends only while it is open, and close hands the list over and ends it. The state outlives a
 * single test, so each test uses turn ids of its own and closes what it opened.
 */
#include "channels/core/turn_attachments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace keshd::channels::core::turn_attachments {
namespace {

SessionAttachment file(std::string name) {
  return SessionAttachment{.filename = std::move(name), .mime = "text/plain", .bucket_path = "", .local_path = {}};
}

std::vector<std::string> names(const std::vector<SessionAttachment>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.filename);
  return out;
}

TEST(TurnAttachments, AListExistsFromOpenUntilTheFirstClose) {
  // An attach before open is refused and leaves nothing behind: early.txt is missing from the list
  // closed below.
  EXPECT_FALSE(is_open("turn-a"));
  EXPECT_FALSE(attach("turn-a", file("early.txt")));
  open("turn-a");
  EXPECT_TRUE(is_open("turn-a"));
  EXPECT_TRUE(attach("turn-a", file("one.txt")));
  open("turn-a");  // a second open keeps what is there
  EXPECT_TRUE(attach("turn-a", file("two.txt")));
  EXPECT_FALSE(is_open("turn-b"));

  EXPECT_EQ(names(close("turn-a")), (std::vector<std::string>{"one.txt", "two.txt"}));
  EXPECT_FALSE(is_open("turn-a"));
  EXPECT_TRUE(close("turn-a").empty());
  EXPECT_FALSE(attach("turn-a", file("late.txt")));
  EXPECT_TRUE(close("never-opened").empty());
}

// Agents attach from the daemon's threads while the chat core reads.
TEST(TurnAttachments, ConcurrentAttachesAreAllKept) {
  // Must come before the threads start, since attach returns false on a turn that is not open.
  open("turn-busy");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(attach("turn-busy", file(std::to_string(t) + "-" + std::to_string(i))));
        EXPECT_TRUE(is_open("turn-busy"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 200 files each; a lost append would lower the count.
  EXPECT_EQ(close("turn-busy").size(), 1600u);
}

}  // namespace
}  // namespace keshd::channels::core::turn_attachments
