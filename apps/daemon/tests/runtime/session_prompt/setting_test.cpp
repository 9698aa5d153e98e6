// Where the prompt says the agent runs: the brand from the environment and
// this machine's host name.

#include "runtime/session_prompt/setting.hpp"

#include <gtest/gtest.h>

#include "config/host_label.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::session_prompt {
namespace {

TEST(PromptSettingNow, TakesTheBrandFromTheEnvironmentAndTheMachinesHostName) {
  quorval::testing::TempHome home;
  home.set_env("QUORVAL_APP_DISPLAY_NAME", " Acme Desk ");
  const PromptSetting now = PromptSetting::current();
  EXPECT_EQ(now.brand, "Acme Desk");
  EXPECT_EQ(now.host, config::daemon_machine_hostname());
  EXPECT_EQ(now.machine.os, "linux");

  home.set_env("QUORVAL_APP_DISPLAY_NAME", std::nullopt);
  EXPECT_EQ(PromptSetting::current().brand, "Quorval");
}

}  // namespace
}  // namespace keshd::runtime::session_prompt
