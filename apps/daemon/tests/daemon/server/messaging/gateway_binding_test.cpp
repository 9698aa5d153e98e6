/*
 * Pins down how session_has_gateway_binding turns a cloud lookup into a yes or no. Each test
 * scripts the fake backend's get_session_binding answer or leaves it failing, runs the coroutine
 * through ask, then looks at the result, the recorded calls or the captured log. An empty id, an
 * absent binding and a failed lookup all come out as false.
 */
#include "daemon/server/messaging/gateway_binding.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::messaging {
namespace {

using keshd::testing::drive;
using keshd::testing::spawn;

class GatewayBindingTest : public ::testing::Test {
 protected:
  bool ask(std::string session_id) {
    return drive(io_, spawn(io_, session_has_gateway_binding(cloud_, std::move(session_id))));
  }

  boost::asio::io_context io_;
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
};

TEST_F(GatewayBindingTest, AnEmptySessionIdIsNotBoundAndAsksNoOne) {
  // The scripted answer is a binding, so false here can come only from the id check, not from the
  // cloud.
  cloud_->answer<std::optional<std::string>>("get_session_binding", std::string("chat:1"));
  EXPECT_FALSE(ask(""));
  EXPECT_TRUE(cloud_->calls().empty());
}

TEST_F(GatewayBindingTest, TheCloudsBindingDecides) {
  cloud_->answer<std::optional<std::string>>("get_session_binding", std::string("chat:1"));
  EXPECT_TRUE(ask("s1"));
  cloud_->answer<std::optional<std::string>>("get_session_binding", std::nullopt);
  EXPECT_FALSE(ask("s2"));
  EXPECT_EQ(cloud_->calls(), (std::vector<std::string>{"get_session_binding:s1", "get_session_binding:s2"}));
}

TEST_F(GatewayBindingTest, AFailedLookupIsNotBoundAndWarns) {
  keshd::testing::LogCapture logs;
  cloud_->fail("get_session_binding", backend::BackendError::auth("expired"));
  EXPECT_FALSE(ask("s1"));
  // An error and a missing binding give the same result, so the log line is what tells them apart.
  EXPECT_EQ(logs.count("warning session gateway binding lookup failed; treating it as not chat-bound"), 1)
      << logs.text();
  EXPECT_NE(logs.text().find("session_id=s1"), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("expired"), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace keshd::daemon::server::messaging
