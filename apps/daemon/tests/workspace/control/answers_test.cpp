/*
 * Compares the output of answer_json with literal text, so key order, spacing and the snake_case
 * outcome names are all fixed for clients that read these answers.
 */
#include "workspace/control/answers.hpp"

#include <gtest/gtest.h>

namespace keshd::workspace::control {
namespace {

TEST(ControlAnswers, AnOutcomeIsABareStringMember) {
  const std::pair<ApplyOutcome, const char*> cases[] = {
      {ApplyOutcome::AppliedLive, R"({"outcome":"applied_live"})"},
      {ApplyOutcome::ReloadRequired, R"({"outcome":"reload_required"})"},
      {ApplyOutcome::RestartRequired, R"({"outcome":"restart_required"})"},
  };
  for (const auto& [outcome, json] : cases)
    EXPECT_EQ(answer_json(ApplyResponse{outcome}), json);
}

TEST(ControlAnswers, ASkillsRefreshLeavesOutAMissingOutcome) {
  // An outcome of nullopt drops the key altogether instead of writing null; the second case shows
  // the key returning, after status, once a value is set.
  EXPECT_EQ(answer_json(SkillsRefreshResponse{.ok = true, .status = "refreshed", .outcome = std::nullopt}),
            R"({"ok":true,"status":"refreshed"})");
  EXPECT_EQ(answer_json(SkillsRefreshResponse{
                .ok = false, .status = "deferred", .outcome = ApplyOutcome::ReloadRequired}),
            R"({"ok":false,"status":"deferred","outcome":"reload_required"})");
}

}  // namespace
}  // namespace keshd::workspace::control
