/*
 * Checks that a list of available commands is cut down until its encoded size fits the budget.
 * Descriptions are shortened first, to 80, 40, 20 and then 0 characters, and commands are removed
 * only when names alone are still too much. The lists grow from case to case, so each one forces
 * the next step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/server/messaging/session_messaging.hpp"

namespace keshd::daemon::server::messaging {
namespace {

std::vector<kesh::AcpAvailableCommand> commands(std::size_t count, std::string description) {
  std::vector<kesh::AcpAvailableCommand> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({.name = "cmd" + std::to_string(i), .description = description, .input_hint = ""});
  return out;
}

// Measures the encoded message that holds the list, so the overhead of each entry counts as well
// as its text.
std::size_t field_size(const std::vector<kesh::AcpAvailableCommand>& list) {
  kesh::AcpAvailableCommands message;
  message.commands = list;
  return message.encoded_len();
}

TEST(CommandBudget, CutsDescriptionsStepByStepThenDropsFromTheEnd) {
  struct Case {
    const char* name;
    std::vector<kesh::AcpAvailableCommand> in;
    std::size_t count;              // commands kept
    std::size_t description_chars;  // of each kept description
  };
  // One byte per character, so the description sizes checked below are also character counts.
  const std::string long_text(300, 'x');
  std::vector<Case> cases = {
      {"fits as it is", commands(10, long_text), 10, 300},
      {"80 characters are enough", commands(60, long_text), 60, 80},
      {"40 characters are enough", commands(140, long_text), 140, 40},
      {"20 characters are enough", commands(250, long_text), 250, 20},
      {"no description is enough", commands(700, long_text), 700, 0},
      {"commands must go", commands(1200, long_text), 0, 0},
  };
  for (Case& c : cases) {
    std::vector<kesh::AcpAvailableCommand> list = std::move(c.in);
    fit_available_commands_in_budget(list);
    EXPECT_LE(field_size(list), kAvailableCommandsBudget) << c.name;
    // A count of 0 marks the case where commands are dropped. The exact number depends on the
    // encoded size, so it is only bounded: fewer than the 1200 put in, but more than the 700 that
    // fit in the case before.
    if (c.count != 0) {
      EXPECT_EQ(list.size(), c.count) << c.name;
      EXPECT_EQ(list.back().description.size(), c.description_chars) << c.name;
    } else {
      EXPECT_LT(list.size(), 1200u) << c.name;
      EXPECT_GT(list.size(), 700u) << c.name;
      // Only from the end: the first command stays.
      EXPECT_EQ(list.front().name, "cmd0") << c.name;
    }
  }
}

TEST(CommandBudget, DescriptionsAreCutByCharacterNotByte) {
  std::string accented;
  for (int i = 0; i < 200; ++i)
    accented += "\xC3\xA9";  // é, two bytes
  // 40 descriptions of 400 bytes each exceed the budget and are cut at the first step. Counting
  // bytes would leave 80 of them, or 40 characters; counting characters leaves 80, which take 160
  // bytes and never split an é.
  std::vector<kesh::AcpAvailableCommand> list = commands(40, accented);
  fit_available_commands_in_budget(list);
  EXPECT_EQ(list[0].description.size(), 160u);  // 80 characters
}

}  // namespace
}  // namespace keshd::daemon::server::messaging
