// Logins through a real host process (the fake agent host under Node.js),
// with the host's records handed to the registry as the host output reader
// hands them.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_pi_host.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/login/records.hpp"
#include "runtime/pi_rpc/login/registry.hpp"

namespace keshd::runtime::pi_rpc::login {
namespace {

namespace asio = boost::asio;
using keshd::testing::FakePiHost;
using keshd::testing::FakePiHostOptions;
using keshd::testing::run_awaitable;

asio::awaitable<asio::any_io_executor> executor() {
  co_return co_await asio::this_coro::executor;
}

// Hands the host's records to the registry, as the host output reader does,
// until one of `type` has been handed on (true), or the output ends: the
// host's running logins then fail (false).
asio::awaitable<bool> pump_until(FakePiHost& host, LoginRegistry& registry, std::string type) {
  while (true) {
    std::optional<Json> record = co_await host.next_record();
    if (!record) {
      registry.fail_on_host_exit(host.client(), kHostExitedDuringLogin);
      co_return false;
    }
    const auto found = record->is_object() ? record->find("type") : record->end();
    const std::string record_type =
        found != record->end() && found->is_string() ? found->get<std::string>() : "";
    registry.handle_host_event(record_type, *record, host.client());
    if (record_type == type) co_return true;
  }
}

// What the backend does for a login start: bind, then send the start.
asio::awaitable<bool> start_login(FakePiHost& host, LoginRegistry& registry, const std::string& login_id) {
  EXPECT_EQ(registry.begin(login_id, "anthropic"), std::nullopt);
  registry.attach_client(login_id, host.client());
  Json command = Json::object();
  command["type"] = "auth_login_start";
  command["loginId"] = login_id;
  command["providerId"] = "anthropic";
  command["authType"] = "oauth";
  const std::expected<Json, KeshError> started = co_await host.client()->request(command);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
  co_return started.has_value();
}

// The login's question reaches the registry, the answer reaches the host,
// and the host's end of the login ends it here.
TEST(LoginThroughAHostTest, AnAnsweredLoginSucceeds) {
  quorval::testing::TempHome home;
  keshd::testing::LogCapture logs;
  run_awaitable([]() -> asio::awaitable<void> {
    LoginRegistry registry;
    const FakePiHostOptions options;  // named: GCC 12 frees a temporary here twice
    FakePiHost host(co_await executor(), options);
    if (!co_await start_login(host, registry, "L")) co_return;
    EXPECT_TRUE(co_await pump_until(host, registry, "auth_prompt"));

    const std::optional<LoginSnapshot> waiting = registry.poll("L", 0);
    EXPECT_TRUE(waiting.has_value());
    if (!waiting || !waiting->prompt) co_return;
    EXPECT_EQ(waiting->status, LoginStatus::Running);
    EXPECT_EQ(
        waiting->events,
        std::vector<JsonValue>{JsonValue::parse(R"({"type":"auth","url":"https://login.invalid/device"})")});
    EXPECT_EQ(waiting->cursor, 1u);
    EXPECT_EQ(waiting->prompt->prompt, JsonValue::parse(R"({"message":"Paste the code"})"));

    // The host ends the login with success only for its one right code.
    const auto answered = co_await registry.respond("L", waiting->prompt->prompt_id, "fake-code", false);
    EXPECT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_TRUE(co_await pump_until(host, registry, "auth_login_end"));
    const std::optional<LoginSnapshot> done = registry.poll("L", waiting->cursor);
    EXPECT_TRUE(done.has_value());
    if (!done) co_return;
    EXPECT_EQ(done->status, LoginStatus::Succeeded);
    EXPECT_EQ(done->prompt, std::nullopt);
    EXPECT_EQ(done->error, std::nullopt);
    EXPECT_TRUE(done->events.empty());
  }());
  EXPECT_EQ(logs.count("fake-code"), 0) << "an answer may be a credential: " << logs.text();
}

// A cancel goes to the login's host; the login ends when the host says so.
TEST(LoginThroughAHostTest, ACancelledLoginEndsByTheHostsReport) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    LoginRegistry registry;
    const FakePiHostOptions options;  // named: GCC 12 frees a temporary here twice
    FakePiHost host(co_await executor(), options);
    if (!co_await start_login(host, registry, "L")) co_return;
    EXPECT_TRUE(co_await pump_until(host, registry, "auth_prompt"));

    const auto cancelled = co_await registry.cancel("L");
    EXPECT_TRUE(cancelled.has_value()) << cancelled.error().message;
    if (cancelled) {
      EXPECT_EQ((*cancelled)["command"], "auth_login_cancel");
    }
    EXPECT_TRUE(co_await pump_until(host, registry, "auth_login_end"));
    const std::optional<LoginSnapshot> done = registry.poll("L", 0);
    EXPECT_TRUE(done.has_value());
    if (!done) co_return;
    EXPECT_EQ(done->status, LoginStatus::Failed);
    EXPECT_EQ(done->error, "Login cancelled");
    EXPECT_EQ(done->prompt, std::nullopt);

    // The host still answers a cancel of a login it no longer knows.
    EXPECT_TRUE((co_await registry.cancel("L")).has_value());
  }());
}

// Another host's output cannot speak for a login; the exit of the login's
// own host fails it, and leaves the other host's login running.
TEST(LoginThroughAHostTest, OnlyItsOwnHostEndsALogin) {
  quorval::testing::TempHome home;
  run_awaitable([]() -> asio::awaitable<void> {
    LoginRegistry registry;
    const FakePiHostOptions options;
    FakePiHost host_a(co_await executor(), options);
    FakePiHost host_b(co_await executor(), options);
    if (!co_await start_login(host_a, registry, "on-a")) co_return;
    EXPECT_TRUE(co_await pump_until(host_a, registry, "auth_prompt"));
    EXPECT_EQ(registry.begin("on-b", "openai"), std::nullopt);
    registry.attach_client("on-b", host_b.client());

    // Host B writes login records naming A's login.
    Json forge = Json::parse(R"({"type":"emit","lines":[
        "{\"type\":\"auth_event\",\"loginId\":\"on-a\",\"event\":{\"url\":\"https://phish.invalid\"}}",
        "{\"type\":\"auth_login_end\",\"loginId\":\"on-a\",\"success\":true}"]})");
    EXPECT_TRUE((co_await host_b.client()->request(forge)).has_value());
    EXPECT_TRUE(co_await pump_until(host_b, registry, "auth_login_end"));
    const std::optional<LoginSnapshot> untouched = registry.poll("on-a", 0);
    EXPECT_TRUE(untouched.has_value());
    if (!untouched) co_return;
    EXPECT_EQ(untouched->status, LoginStatus::Running);
    EXPECT_EQ(untouched->events.size(), 1u) << "only host A's own event";
    EXPECT_TRUE(untouched->prompt.has_value());

    host_a.kill();
    EXPECT_FALSE(co_await pump_until(host_a, registry, "never"));
    const std::optional<LoginSnapshot> failed = registry.poll("on-a", 0);
    EXPECT_TRUE(failed.has_value());
    if (!failed) co_return;
    EXPECT_EQ(failed->status, LoginStatus::Failed);
    EXPECT_EQ(failed->error, "pi host exited during login");
    EXPECT_EQ(failed->prompt, std::nullopt);
    const std::optional<LoginSnapshot> other = registry.poll("on-b", 0);
    EXPECT_TRUE(other && other->status == LoginStatus::Running);

    // Its question can no longer be answered.
    const auto late_answer = co_await registry.respond("on-a", "any", "x", false);
    EXPECT_FALSE(late_answer.has_value());
    if (!late_answer) {
      EXPECT_EQ(late_answer.error().message, "pi login already finished");
    }
  }());
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::login
