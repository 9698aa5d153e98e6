/*
 * Runs one reconcile against an in-memory cloud whose skill list fails, and checks that the
 * failure comes back as an empty outcome, with one warning and one fetch.
 */
#include "runtime/team_skills/reconciler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backend/records/team.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::runtime::team_skills {
namespace {

TEST(TeamSkillReconciler, AFailedListFetchIsLoggedAndChangesNothing) {
  auto cloud = std::make_shared<keshd::testing::FakeBackend>();
  cloud->fail("team_skills", keshd::backend::BackendError::auth("offline"));
  TeamSkillReconciler reconciler(cloud);
  keshd::testing::LogCapture logs;
  EXPECT_EQ(keshd::testing::run_awaitable(reconciler.reconcile_now("t1")), TeamSkillReconcileOutcome{});
  // The expected text stops at the error field, so the wording of the backend's error is left
  // open.
  EXPECT_EQ(logs.count("warning team skills fetch failed; keeping the installed set team_id=t1 error="), 1)
      << logs.text();
  EXPECT_EQ(cloud->calls(), (std::vector<std::string>{"team_skills:t1"}));
}

}  // namespace
}  // namespace keshd::runtime::team_skills
