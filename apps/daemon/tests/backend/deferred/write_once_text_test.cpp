/*
 * Checks that a cell accepts one value, refuses every later one and can be read by other threads
 * while it is being set.
 */
#include "backend/deferred/write_once_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace keshd::backend::deferred {
namespace {

TEST(WriteOnceTextTest, TheFirstSetWinsForGood) {
  WriteOnceText cell;
  EXPECT_EQ(cell.get(), std::nullopt);
  // An empty value fills the cell too, so it is distinct from nullopt.
  EXPECT_TRUE(cell.set(""));
  EXPECT_EQ(cell.get(), std::optional<std::string_view>(""));
  EXPECT_FALSE(cell.set("later"));
  EXPECT_EQ(cell.get(), std::optional<std::string_view>(""));
}

TEST(WriteOnceTextTest, OfConcurrentSetsExactlyOneWinsAndEveryReaderSeesNothingOrItsValue) {
  WriteOnceText cell;
  // char rather than bool, because vector<bool> packs its elements and threads writing
  // neighbouring ones would race.
  std::vector<char> won(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < won.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto before = cell.get();
      // Values run from "v0" to "v7", so a complete one has two characters. A value seen here also
      // makes the set below fail, which keeps the 2 from being overwritten.
      if (before && before->size() != 2) won[i] = 2;  // a torn read
      if (cell.set("v" + std::to_string(i))) won[i] = 1;
    });
  }
  for (auto& thread : threads)
    thread.join();

  int winners = 0;
  for (std::size_t i = 0; i < won.size(); ++i) {
    ASSERT_NE(won[i], 2);
    if (won[i] != 1) continue;
    ++winners;
    EXPECT_EQ(cell.get(), std::optional<std::string_view>("v" + std::to_string(i)));
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace keshd::backend::deferred
