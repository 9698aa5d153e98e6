#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/control/answers.hpp"
#include "workspace/control/local_control_store.hpp"
#include "workspace/control/workspace_id.hpp"

namespace keshd::workspace::control {
namespace {

namespace fs = std::filesystem;

class StoreRuntime : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(workspace_); }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  LocalControlStore store_{layout_};
  fs::path workspace_ = temp_.home() / "project";
};

TEST_F(StoreRuntime, StatusIsFixedAndKeepsTheIdentifierAsGiven) {
  // A trailing "/" gives another identifier of the same directory; the
  // answer names the one the caller used.
  const std::string id = base64url_encode(workspace_.native() + "/");
  auto status = store_.get_runtime_status(id);
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(
      answer_json(*status),
      R"({"workspace_id":")" + id +
          R"(","ready":false,"backend":"opencode","current_model":null,)"
          R"("refresh":{"status":"clean","change_kinds":[],"recommended_action":"none",)"
          R"("auto_apply_blocked_by_active_runtime":false,"last_detected_at":null,"last_error":null}})");
}

TEST_F(StoreRuntime, ReloadOnlyChecksTheIdentifier) {
  const std::string id = encode_workspace_path(workspace_).value();
  auto outcome = store_.reload_runtime(id);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ApplyOutcome::ReloadRequired);
  EXPECT_EQ(test_files::listing(workspace_), "");
  EXPECT_FALSE(fs::exists(layout_.home()));
}

TEST_F(StoreRuntime, ABadIdentifierIsWorkspaceNotFound) {
  const std::string missing = base64url_encode((temp_.home() / "gone").native());
  for (const std::string& id : {missing, std::string("L3RtcA=="), std::string("")}) {
    SCOPED_TRACE(id);
    auto status = store_.get_runtime_status(id);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), WorkspaceControlError::Kind::WorkspaceNotFound);
    auto outcome = store_.reload_runtime(id);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), WorkspaceControlError::Kind::WorkspaceNotFound);
  }
}

}  // namespace
}  // namespace keshd::workspace::control
