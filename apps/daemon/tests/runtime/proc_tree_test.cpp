// The process-tree reader: /proc/<pid>/stat records whose command name holds
// blanks, parentheses and line breaks, and the ancestry of real processes.

#include "runtime/proc_tree.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "quorval/testing/subprocess.hpp"

namespace keshd::runtime::proc_tree {
namespace {

using namespace std::chrono_literals;

// The value at which a start time stops growing, used by the saturation test.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A record as the kernel writes it: pid, (name), state, parent, then 17
// more fields up to the start tick, then a few after it.
std::string record(std::string_view pid, std::string_view name, std::string_view parent,
                   std::string_view start) {
  std::string out = std::string(pid) + " (" + std::string(name) + ") S " + std::string(parent);
  // The filler fields hold their own position, 5 to 21, so a reader that is off by one picks up a
  // wrong but recognisable number instead of the start tick in field 22.
  for (int field = 5; field <= 21; ++field)
    out += " " + std::to_string(field);
  out += " " + std::string(start) + " 1234 56 18446744073709551615 1 2\n";
  return out;
}

// The name may itself contain ") S 99 (", so the fields can only be found after the last closing
// parenthesis; stopping at the first would give 99 as the parent. A record for another pid, a bad
// number or a record that ends too early gives nullopt and not a half-filled result.
TEST(ProcStat, ReadsParentAndStartTimeWhateverTheNameHolds) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ProcessInfo> info;
  };
  // Boot time in microseconds, the unit of start_time: 1,700,000,000 seconds times 1,000,000.
  const std::uint64_t boot = 1'700'000'000ull * 1'000'000;
  const Case cases[] = {
      {"plain", record("42", "node", "7", "250"), ProcessInfo{7, boot + 2'500'000}},
      {"blanks in the name", record("42", "my host 1", "7", "250"), ProcessInfo{7, boot + 2'500'000}},
      {"a closing parenthesis and fields in the name", record("42", "x) S 99 (y", "7", "101"),
       ProcessInfo{7, boot + 1'010'000}},
      {"a line break in the name", record("42", "a\nb", "7", "1"), ProcessInfo{7, boot + 10'000}},
      {"empty name", record("42", "", "7", "0"), ProcessInfo{7, boot}},
      {"another pid's record", record("43", "node", "7", "250"), std::nullopt},
      {"parent not a number", record("42", "node", "x", "250"), std::nullopt},
      {"start not a number", record("42", "node", "7", "-1"), std::nullopt},
      {"cut short", "42 (node) S 7 1 2 3", std::nullopt},
      {"no name", "42 S 7", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At 100 ticks per second a tick lasts 10,000 microseconds, so start tick 250 adds 2,500,000
    // to the boot time and tick 101 adds 1,010,000.
    EXPECT_EQ(parse_stat(c.text, 42, boot, 100), c.info);
  }
}

// Both steps can overflow: the conversion of ticks to microseconds in the first check, and the
// addition of the boot time in the second, where 10,000 is added to a value 5 below the maximum. A
// wrapped result would make a new process look very old.
TEST(ProcStat, StartTimeSaturatesInsteadOfWrapping) {
  EXPECT_EQ(parse_stat(record("1", "a", "0", "18446744073709551615"), 1, 0, 100)->start_time, kMax);
  EXPECT_EQ(parse_stat(record("1", "a", "0", "1"), 1, kMax - 5, 100)->start_time, kMax);
  // Sub-second ticks at another clock rate.
  EXPECT_EQ(parse_stat(record("1", "a", "0", "1001"), 1, 0, 1000)->start_time, 1'001'000u);
  // A clock rate of zero would mean a division by zero, so no result is given.
  EXPECT_EQ(parse_stat(record("1", "a", "0", "1"), 1, 0, 0), std::nullopt);
}

TEST(ProcessInfo, OfThisProcessNamesItsParentAndStaysTheSame) {
  const auto info = process_info(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_GT(info->start_time, 0u);
  // Two reads of the same live process must agree exactly, or the start time could not help to
  // identify it.
  EXPECT_EQ(process_info(static_cast<std::uint32_t>(::getpid())), info);
}

TEST(ProcessInfo, NoneForPidsWithoutAProcess) {
  EXPECT_EQ(process_info(0), std::nullopt);
  EXPECT_EQ(process_info(std::numeric_limits<std::uint32_t>::max()), std::nullopt);
}

// The comparison allows equality because start times are counted in clock ticks, and two processes
// can start within the same one.
TEST(ProcessInfo, AProcessStartedLaterHasALaterOrEqualStartTime) {
  auto child = quorval::testing::Child::spawn({"sleep", "600"});
  const auto mine = process_info(static_cast<std::uint32_t>(::getpid()));
  const auto its = process_info(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(mine && its);
  EXPECT_EQ(its->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GE(its->start_time, mine->start_time);
}

// The shell starts sleep in the background and prints its pid, which gives a known chain of three:
// sleep, shell, this test. The final wait keeps the shell alive, since an orphaned sleep would get
// another parent.
TEST(Ancestry, WalksFromAGrandchildUpThroughThisProcess) {
  auto child = quorval::testing::Child::spawn({"sh", "-c", "sleep 600 & echo \"grandchild $!\"; wait"});
  // Waiting for the line break ensures that the whole pid has arrived before it is parsed.
  ASSERT_TRUE(child.wait_for_output("\n", 30s)) << child.err();
  // Skips the 11 characters of "grandchild " to reach the number.
  const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(child.out().substr(11)));
  const auto chain = ancestry(grandchild);
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], grandchild);
  EXPECT_EQ(chain[1], static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(chain[2], static_cast<std::uint32_t>(::getpid()));
  // The walk ends below the init process: neither pid 1 nor the 0 that stands for "no parent" may
  // appear in the chain.
  for (std::uint32_t pid : chain) {
    EXPECT_NE(pid, 0u);
    EXPECT_NE(pid, 1u);
  }
}

// With no record left to read, the parent is unknown, but the chain still begins with the pid
// asked for, so it is not empty.
TEST(Ancestry, OfAVanishedProcessIsItselfAlone) {
  auto child = quorval::testing::Child::spawn({"true"});
  const auto pid = static_cast<std::uint32_t>(child.pid());
  ASSERT_TRUE(child.wait(30s));
  EXPECT_EQ(ancestry(pid), std::vector<std::uint32_t>{pid});
}

}  // namespace
}  // namespace keshd::runtime::proc_tree
