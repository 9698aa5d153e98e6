/*
 * Checks how a JSON request to mint or revoke an app's git credential becomes a JSON reply string.
 * A request is validated first, then passed to a fake backend that is told beforehand what to
 * answer and records the calls it gets. Most tests await the reply coroutine directly; the last
 * one starts the detached handler and picks the reply up from a oneshot channel.
 */
#include "daemon/server/app_git_credential/app_git_credential.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "backend/records/team.hpp"
#include "core/sync/oneshot.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::app_git_credential {
namespace {

namespace asio = boost::asio;
using keshd::testing::drive;
using keshd::testing::drive_until;
using keshd::testing::FakeBackend;
using keshd::testing::spawn;
using quorval::records::JsonValue;

class AppGitCredential : public ::testing::Test {
 protected:
  // Runs the reply coroutine on the test's own io_context until it finishes, so a test can compare
  // the returned string directly.
  std::string reply_to(const std::string& json) {
    return drive(io_, spawn(io_, app_git_credential_reply(backend_, JsonValue::parse(json))));
  }

  asio::io_context io_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
};

TEST_F(AppGitCredential, InvalidRequestsAreRefusedWithoutACloudCall) {
  const std::string app = R"({"ok":false,"error":"appId is required"})";
  const std::string key = R"({"ok":false,"error":"deployKeyId is required to revoke"})";
  // An appId that is blank, not a string or not in an object counts as missing. The deployKeyId
  // must be a JSON integer that fits 64 signed bits: 9223372036854775808 is one above the largest
  // such value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cmd":"app-git-credential"})", app},
      {R"({"appId":"   "})", app},
      {R"({"appId":7})", app},
      {R"(["app-1"])", app},
      {R"({"appId":"a","action":"revoke"})", key},
      {R"({"appId":"a","action":"revoke","deployKeyId":1.5})", key},
      {R"({"appId":"a","action":"revoke","deployKeyId":"12"})", key},
      {R"({"appId":"a","action":"revoke","deployKeyId":9223372036854775808})", key},
  };
  for (const auto& [request, reply] : cases)
    EXPECT_EQ(reply_to(request), reply) << request;
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(AppGitCredential, MintsACredentialWithNullsForAbsentValues) {
  // The fields left unset here, such as username and token, must appear in the reply as null
  // rather than be dropped.
  backend::records::AppGitCredential credential;
  credential.remote_url = "git@example.test:app.git";
  credential.private_key_pem = "PEM";
  credential.deploy_key_id = 42;
  backend_->answer("app_git_credential", credential);
  EXPECT_EQ(reply_to(R"({"appId":"  app-1 ","action":"mint"})"),
            R"({"ok":true,"result":{"remoteUrl":"git@example.test:app.git","authKind":null,)"
            R"("privateKeyPem":"PEM","deployKeyId":42,"username":null,"token":null,"gitHttpUrl":null}})");
  // The backend gets the trimmed id, although the request had blanks around it.
  EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"app_git_credential:app-1"}));
}

TEST_F(AppGitCredential, RevokesAndReportsCloudFailures) {
  backend_->succeed("revoke_app_git_credential");
  // A negative key id is accepted and passed on unchanged; the range check concerns the integer
  // type, not the sign.
  EXPECT_EQ(reply_to(R"({"appId":"app-1","action":"revoke","deployKeyId":-3})"),
            R"({"ok":true,"result":"revoked"})");
  EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"revoke_app_git_credential:app-1;-3"}));

  backend_->fail("app_git_credential", backend::BackendError::auth("no token"));
  // Without an action the request mints, which is why the failure prepared for app_git_credential
  // is the one that shows up.
  EXPECT_EQ(reply_to(R"({"appId":"app-1"})"), R"({"ok":false,"error":"auth error: no token"})");
}

TEST_F(AppGitCredential, TheTaskAnswersTheReplyOnItsOwn) {
  backend_->succeed("revoke_app_git_credential");
  auto [reply, answer] = core::sync::oneshot<std::string>();
  handle_app_git_credential(io_.get_executor(), backend_,
                            JsonValue::parse(R"({"appId":"a","action":"revoke","deployKeyId":1})"),
                            std::move(reply));
  // The outer optional stays empty until something arrives; the inner expected tells a reply from
  // a channel error, and value() below throws on the latter.
  std::optional<std::expected<std::string, core::sync::OneshotError>> got;
  ASSERT_TRUE(drive_until(io_, [&] {
    // drive_until asks once more after the answer came; keep the first.
    if (!got) got = answer.try_receive();
    return got.has_value();
  }));
  EXPECT_EQ(got->value(), R"({"ok":true,"result":"revoked"})");
}

}  // namespace
}  // namespace keshd::daemon::server::app_git_credential
