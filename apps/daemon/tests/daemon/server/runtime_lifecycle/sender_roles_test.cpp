// The role of a command's sender from the cloud's member-access grant.

#include "daemon/server/runtime_lifecycle/sender_roles.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

using backend::AgentPermission;
using backend::BackendError;
using keshd::testing::run_awaitable;

// Only a present grant with the exact role "admin" gives Role::Admin. "Admin" and " admin" become
// Member without a log line, while a missing grant or a failed call gives Member and a warning.
TEST(SenderRoles, TheGrantDecidesAndEveryDoubtIsMember) {
  struct Case {
    const char* name;
    std::optional<AgentPermission> answer;  // none: the cloud call fails
    Role role;
    const char* warning;  // the logged line, or "" for none
  };
  const std::vector<Case> cases = {
      {"admin", AgentPermission{true, "admin"}, Role::Admin, ""},
      {"member", AgentPermission{true, "member"}, Role::Member, ""},
      {"Admin in another case", AgentPermission{true, "Admin"}, Role::Member, ""},
      {"admin with blanks", AgentPermission{true, " admin"}, Role::Member, ""},
      {"no grant", AgentPermission{false, std::nullopt}, Role::Member,
       "warning no agent_member_access grant actor_id=u1"},
      {"cloud unreachable", std::nullopt, Role::Member,
       "warning cloud permission check failed; denying e=\"validation error: connection refused\" "
       "actor_id=u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log capture and backend are made anew for each case, so the lines and calls compared below
    // belong to that case alone.
    testing::LogCapture log;
    auto cloud = std::make_shared<keshd::testing::FakeBackend>();
    cloud->actor = "agent-7";
    if (c.answer)
      cloud->answer<AgentPermission>("check_agent_permission", *c.answer);
    else
      cloud->fail("check_agent_permission", BackendError::validation("connection refused"));
    EXPECT_EQ(run_awaitable(resolve_role(cloud, "u1")), c.role);
    // The recorded call names the agent's own actor first and the sender second. Swapped, the
    // question would be about the wrong person's access.
    EXPECT_EQ(cloud->calls(), (std::vector<std::string>{"check_agent_permission:agent-7;u1"}));
    if (std::string(c.warning).empty())
      EXPECT_TRUE(log.lines().empty()) << log.text();
    else
      EXPECT_EQ(log.lines(), (std::vector<std::string>{c.warning}));
  }
}

TEST(SenderRoles, AnEmptySenderIsMemberWithoutAskingTheCloud) {
  testing::LogCapture log;
  auto cloud = std::make_shared<keshd::testing::FakeBackend>();
  // The cloud would answer "admin" if asked, so a lookup with the empty id would show up as the
  // wrong role as well as in the call list.
  cloud->answer<AgentPermission>("check_agent_permission", AgentPermission{true, "admin"});
  EXPECT_EQ(run_awaitable(resolve_role(cloud, "")), Role::Member);
  EXPECT_TRUE(cloud->calls().empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"warning resolve_role: empty sender_actor_id, denying as Member"}));
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle
