// Cold start on a seat: the outcome table from the seat lookup to the start,
// and the notice the session receives for each outcome.

#include "daemon/server/runtime_lifecycle/cold_start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "runtime/ops_fixture.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

namespace fs = std::filesystem;

// The four members at the bottom script the neighbours and record what reached them. A test fills
// resolved_ and start_error_ and scripts the seat lookup on cloud_, then calls run, so the outcome
// depends on those three inputs alone.
class ColdStartTest : public runtime::testing_ops::RuntimeOps {
 protected:
  // The lambdas read resolved_ and start_error_ when they are called, not when they are built, so
  // a test may change these members between runs without rebuilding anything by hand.
  ColdStartNeighbours neighbours() {
    ColdStartNeighbours n;
    // A lambda that is a coroutine reaches its captures through the closure object, so this field
    // has to stay alive until the awaitable it returned has finished.
    n.resolve_workspace =
        [this](std::string id) -> boost::asio::awaitable<std::expected<fs::path, std::string>> {
      if (!resolved_) co_return std::unexpected(std::string("workspace " + id + " not found"));
      co_return *resolved_;
    };
    n.apply_start_runtime =
        [this](ApplyStartRuntimeRequest request) -> boost::asio::awaitable<StartRuntimeResult> {
      // The request is recorded before the scripted error is looked at, so a failing start leaves
      // its request in starts_ too.
      starts_.push_back(request);
      if (start_error_) co_return std::unexpected(*start_error_);
      co_return StartRuntimeOutcome{request.session_id, request.session_id};
    };
    return n;
  }

  // The call is one full expression, so the temporary from neighbours() lasts until finish has
  // returned the outcome.
  SeatStart run(const std::string& session) {
    return finish(cold_start_runtime_on_seat(lock_, manager(), cloud_, neighbours(), session));
  }

  core::sync::AsyncLock lock_;
  // Empty makes resolve_workspace answer with a "not found" error. A set path is handed back as it
  // is, with no check that it exists.
  std::optional<fs::path> resolved_;
  std::optional<StartRuntimeError> start_error_;
  std::vector<ApplyStartRuntimeRequest> starts_;
};

// The rows follow the order of the decisions: the lookup, the workspace id, the path, then the
// start. A row that ends early still has good values for the later inputs where it can, so only
// the named condition explains its outcome.
TEST_F(ColdStartTest, EachSeatGivesItsOutcome) {
  const fs::path dir = home_.home() / "seat";
  fs::create_directories(dir);
  const fs::path file = home_.home() / "a-file";
  test_files::write_file(file, "x");

  struct Case {
    std::string name;
    // The inner optional is the lookup's own answer: empty means the seat was found but names no
    // workspace, which gives NoWorkspace and not a failure.
    std::optional<std::optional<std::string>> seat;  // none: the lookup fails
    std::optional<fs::path> resolved;
    std::optional<StartRuntimeError> start_error;
    // Not compared when the lookup fails, which is why that row leaves it as {}.
    SeatStart expected;
    // May be just a part of the line, as in the rows for bad paths. Empty means the log is not
    // checked.
    std::string log;
  };
  const StartRuntimeError spawn = StartRuntimeError::make("SPAWN_FAILED", "pi exited", "spawning_process");
  // A path that resolves is not enough: " ", an ordinary file and a missing directory each give
  // NotOnThisDevice, the same as an id that does not resolve. Only the existing directory gets as
  // far as the start.
  const std::vector<Case> cases = {
      {"lookup fails",
       std::nullopt,
       dir,
       std::nullopt,
       {},
       "cold start on seat: seat lookup failed session_id=s1"},
      {"no workspace", std::optional<std::string>(), dir, std::nullopt, {SeatStart::NoWorkspace{}}, ""},
      {"blank workspace",
       std::optional<std::string>("  "),
       dir,
       std::nullopt,
       {SeatStart::NoWorkspace{}},
       ""},
      {"does not resolve",
       std::optional<std::string>("ws-1"),
       std::nullopt,
       std::nullopt,
       {SeatStart::NotOnThisDevice{}},
       "warning cold start on seat: the seat's path is not on this machine session_id=s1 workspace_id=ws-1"},
      {"blank path",
       std::optional<std::string>("ws-1"),
       fs::path(" "),
       std::nullopt,
       {SeatStart::NotOnThisDevice{}},
       "the seat's path is not on this machine"},
      {"a file",
       std::optional<std::string>("ws-1"),
       file,
       std::nullopt,
       {SeatStart::NotOnThisDevice{}},
       "the seat's path is not on this machine"},
      {"missing directory",
       std::optional<std::string>("ws-1"),
       home_.home() / "gone",
       std::nullopt,
       {SeatStart::NotOnThisDevice{}},
       "the seat's path is not on this machine"},
      {"start fails",
       std::optional<std::string>("ws-1"),
       dir,
       spawn,
       {SeatStart::Failed{"pi exited"}},
       "warning cold start on seat: start failed session_id=s1 workspace_id=ws-1 error=\"pi exited\""},
      {"started",
       std::optional<std::string>("ws-1"),
       dir,
       std::nullopt,
       {SeatStart::Started{}},
       "info cold start on seat: starting a runtime for a mention session_id=s1 workspace_id=ws-1 worktree=" +
           dir.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps the count of 1 below from including lines of earlier rows.
    testing::LogCapture log;
    if (c.seat) {
      cloud_->answer<std::optional<std::string>>("fetch_session_workspace", *c.seat);
    } else {
      cloud_->fail("fetch_session_workspace", backend::BackendError::validation("seat gone"));
    }
    resolved_ = c.resolved;
    start_error_ = c.start_error;
    SeatStart outcome = run("s1");
    if (c.seat) {
      EXPECT_EQ(outcome, c.expected);
    } else {
      // The failure text is only searched for the backend's "seat gone", so words put around it do
      // not break the test. The ASSERT guards the std::get that follows.
      ASSERT_TRUE(std::holds_alternative<SeatStart::Failed>(outcome.outcome));
      EXPECT_NE(std::get<SeatStart::Failed>(outcome.outcome).error.find("seat gone"), std::string::npos);
    }
    if (!c.log.empty()) {
      EXPECT_EQ(log.count(c.log), 1) << log.text();
    }
  }
  // The first call of the first row shows the key of the lookup: the session id together with the
  // agent's actor id.
  EXPECT_EQ(cloud_->calls().front(), "fetch_session_workspace:s1;agent-actor");
}

// Checks the request itself: session, workspace and directory come from the seat, and the
// remaining choices stay empty, absent or false.
TEST_F(ColdStartTest, TheStartIsAFreshStartInTheSeatsWorkspace) {
  const fs::path dir = home_.home() / "seat";
  fs::create_directories(dir);
  cloud_->answer<std::optional<std::string>>("fetch_session_workspace", std::string("ws-1"));
  resolved_ = dir;
  // ASSERT here and on the size below, because starts_[0] is read next and exists only if the
  // start was reached.
  ASSERT_EQ(run("s1"), SeatStart{SeatStart::Started{}});
  ASSERT_EQ(starts_.size(), 1u);
  const ApplyStartRuntimeRequest& start = starts_[0];
  EXPECT_EQ(start.session_id, "s1");
  EXPECT_EQ(start.workspace_id, "ws-1");
  EXPECT_EQ(start.worktree, dir.string());
  EXPECT_EQ(start.model, std::nullopt);
  EXPECT_EQ(start.fork_from_session_id, std::nullopt);
  EXPECT_EQ(start.initial_prompt, "");
  EXPECT_EQ(start.permission_mode, "");
  EXPECT_EQ(start.device_permission_default, "");
  // The request carries the agent type as a plain 32-bit number, hence the cast from the enum.
  EXPECT_EQ(start.agent_type, static_cast<std::int32_t>(kesh::AgentType::AGENT_TYPE_PI));
  EXPECT_FALSE(start.reset_backend_binding);
  EXPECT_FALSE(start.remember_permission);
}

TEST(SeatStartNotice, EachOutcomeHasItsNotice) {
  // A started runtime can take the mention, so there is no notice. The other three outcomes each
  // have a text.
  EXPECT_EQ(SeatStart{SeatStart::Started{}}.undelivered_notice(), std::nullopt);
  EXPECT_EQ(
      SeatStart{SeatStart::NoWorkspace{}}.undelivered_notice(),
      "agent 收到了提及，但没能处理这条消息：它在这个会话里没有绑定工作区。请先为它选好工作区，再重新发送。");
  EXPECT_EQ(SeatStart{SeatStart::NotOnThisDevice{}}.undelivered_notice(),
            "agent 收到了提及，但没能处理这条消息：它在这个会话里绑定的工作区不在运行它的这台设备上。");
  // The start's error is appended unchanged after the fixed text, so "pi exited" is the last thing
  // the reader sees.
  EXPECT_EQ(SeatStart{SeatStart::Failed{"pi exited"}}.undelivered_notice(),
            "agent 收到了提及，但没能处理这条消息：启动失败：pi exited");
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle
