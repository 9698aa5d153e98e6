/*
 * Checks where a file goes when an agent sends it with a reply token, depending on whether a turn
 * is open for the token's session. A JSON request passes through handle_mcp_send, which resolves
 * the token to a binding and a session through the registry lookups. With an open turn the file is
 * uploaded and collected for that turn's reply, and closing the turn hands back what was
 * collected. Without one the file takes the channel's own send path. Token and turn state live
 * outside the fixture, so the session id used to open a turn must match the one the token was
 * registered with.
 */
#include "daemon/server/wiring/chat_turns.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "channels/core/turn_attachments.hpp"
#include "channels/reply_token/registry.hpp"
#include "config/daemon_config.hpp"
#include "daemon/server/channels/chat_sends.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::wiring {
namespace {

namespace turns = keshd::channels::core::turn_attachments;

// An agent's file sent through mcp-send while its chat's turn runs, over the
// real reply-token registry, the chat core's turn registry and the channel
// manager's chat store: uploaded under the team's session folder and added to
// the turn's reply.
class ChatTurnsWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted upload answer is the URL that later appears as the attachment's bucket_path.
    backend_->answer<std::string>("upload_attachment_bytes", "https://files.example/dl/9");
    manager_ = std::make_shared<channels::ChannelManager>(
        "t1", std::make_shared<keshd::channels::backend_store::KeshdChannelStore>(backend_));
    keshd::test_files::write_file(file_, "%PDF-1.7 report");
    // Ties the token to both a chat binding and the session "sess-w"; the lookups in services_
    // find them again from the token alone.
    token_ = keshd::channels::reply_token::register_with_session("dev-wiring", "wecom://c/b/group/g1", "sess-w");
  }

  std::expected<quorval::records::JsonValue, std::string> send(const std::string& request) {
    auto parsed = quorval::records::parse_json(request);
    EXPECT_TRUE(parsed) << request;
    return keshd::testing::run_awaitable(channels::handle_mcp_send(services_, *parsed));
  }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  config::DaemonConfig config_ = config::DaemonConfig::bootstrap();
  std::shared_ptr<keshd::testing::FakeBackend> backend_ = std::make_shared<keshd::testing::FakeBackend>();
  std::shared_ptr<channels::ChannelManager> manager_;
  // Initialised from the layout, config, manager and backend members above, so it has to stay
  // declared after them.
  channels::ChannelCommandServices services_{.config = config_,
                                             .layout = layout_,
                                             .channel_manager = manager_,
                                             .settings = {},
                                             .binding_for_reply_token = registry_binding_lookup(),
                                             .session_for_reply_token = registry_session_lookup(),
                                             .turn_attachments = turn_attachment_hooks(),
                                             .backend = backend_};
  std::filesystem::path file_ = temp_.home() / "report.pdf";
  std::string token_;
};

TEST_F(ChatTurnsWiring, AFileJoinsTheRunningTurnsReply) {
  // Opened under the session the token was registered with; under another id the file would find
  // no turn to join.
  turns::open("sess-w");
  auto answer = send(R"({"reply_token":")" + token_ + R"(","file_path":")" + file_.string() + R"("})");
  ASSERT_TRUE(answer) << answer.error();
  // message_sent is false because the request carries a file and no text.
  EXPECT_EQ(answer->dump(),
            R"({"binding":"wecom://c/b/group/g1","message_sent":false,"file_sent":true,"note":"attached to this turn's reply"})");

  const auto calls = backend_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The object path is team, session, then a random version 4 UUID joined to the file name, so a
  // pattern is needed instead of an exact string. After it come the file's bytes and the MIME
  // type.
  static const std::regex kUpload(
      "upload_attachment_bytes:t1/sess-w/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-"
      "report\\.pdf;%PDF-1\\.7 report;application/pdf");
  EXPECT_TRUE(std::regex_match(calls[0], kUpload)) << calls[0];

  // Closing returns the collected files and also ends the turn, which matters because the last
  // test uses the same session and relies on no turn being open.
  const auto attached = turns::close("sess-w");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0], (quorval::gateway::channel_store::SessionAttachment{
                             .filename = "report.pdf",
                             .mime = "application/pdf",
                             .bucket_path = "https://files.example/dl/9",
                             .local_path = file_.string()}));
}

TEST_F(ChatTurnsWiring, AFailedUploadAttachesTheLocalCopy) {
  // Replaces the upload answer scripted in SetUp with a failure.
  backend_->fail("upload_attachment_bytes", backend::BackendError::auth("expired"));
  turns::open("sess-w");
  auto answer = send(R"({"reply_token":")" + token_ + R"(","file_path":")" + file_.string() + R"("})");
  ASSERT_TRUE(answer) << answer.error();
  const auto attached = turns::close("sess-w");
  ASSERT_EQ(attached.size(), 1u);
  // The failed upload does not fail the send: the file still joins the reply, with an empty bucket
  // path and its local path to read it from.
  EXPECT_EQ(attached[0].bucket_path, "");
  EXPECT_EQ(attached[0].local_path, file_.string());
}

TEST_F(ChatTurnsWiring, WithoutAnOpenTurnTheFileIsSent) {
  auto answer = send(R"({"reply_token":")" + token_ + R"(","file_path":")" + file_.string() + R"("})");
  ASSERT_FALSE(answer);
  // The token's binding names the wecom channel, which this test has not started, so the error
  // shows that the file went to the channel's send path and not to a turn.
  EXPECT_EQ(answer.error(), "wecom not running");
  EXPECT_TRUE(backend_->calls().empty());
}

}  // namespace
}  // namespace keshd::daemon::server::wiring
