/*
 * Checks what a login that ended on one host sets off on the other pooled hosts. A record goes
 * through the routing as output of host /a, and the test then reads the pipes of /b and /c for the
 * auth_refresh requests sent to them. The requests go out in sequence, so a test has to answer one
 * through resolve_response and run the io_context again before the next host is asked. The last
 * tests cover a pool with a single host and the list of record types that count as login records.
 */
#include "runtime/pi_rpc/events/login_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "pi_rpc/events/harness.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

namespace asio = boost::asio;
using testing::Backend;
using testing::json;
using testing::test_key;

// Three live hosts in the pool, each with a client over a pipe.
class AuthRefreshTest : public ::testing::Test {
 protected:
  // Each process shares its client with the pipe of the same index, so a request the pool's host
  // receives can be read from pipes_.
  void SetUp() override {
    for (const char* tree : {"/a", "/b", "/c"}) {
      pipes_.push_back(testing::pipe_host(backend_.io.get_executor()));
      hosts_.push_back(testing::idle_process(pipes_.back().client));
      backend_.shared->pool.insert(test_key(tree), hosts_.back());
    }
  }

  // Dispatches `record` as a record of host /a, then lets the fan-out run
  // until it has nothing left to do.
  void from_a(const char* record) {
    // dispatch() stops the io_context as soon as the routing returns, which may leave the fan-out
    // parked. A stopped context runs nothing, so restart() has to come before poll().
    backend_.dispatch(json(record), pipes_[0].client, test_key("/a"));
    backend_.io.restart();
    backend_.io.poll();
  }

  // Declared before backend_ and so destroyed after it, which keeps the capture in place while the
  // backend's destructor runs the remaining tasks.
  keshd::testing::LogCapture log_;
  Backend backend_;
  std::vector<testing::PipeHost> pipes_;
  std::vector<std::shared_ptr<process::PiProcess>> hosts_;
};

TEST_F(AuthRefreshTest, ASuccessfulLoginRefreshesEveryOtherHostOneAfterAnother) {
  from_a(R"({"type":"auth_login_end","loginId":"l1","success":true,"providerId":"anthropic"})");
  EXPECT_TRUE(pipes_[0].lines().empty()) << "the host that logged in is not asked again";
  auto to_b = pipes_[1].lines();
  ASSERT_EQ(to_b.size(), 1u);
  // Comparing the dumped text pins the order of the fields too. Ids count per client, which is why
  // /c is also sent kesh-1 below.
  EXPECT_EQ(to_b[0].dump(), R"({"type":"auth_refresh","providerId":"anthropic","id":"kesh-1"})");
  EXPECT_TRUE(pipes_[2].lines().empty()) << "the next host waits for the first answer";

  // A failed answer is logged and the next host is asked all the same.
  pipes_[1].client->resolve_response(
      json(R"({"type":"response","id":"kesh-1","success":false,"error":"no auth"})"));
  // The answer alone does not move the fan-out on: its task resumes in this poll, logs the failure
  // and writes to /c.
  backend_.io.restart();
  backend_.io.poll();
  EXPECT_EQ(
      log_.count("warning pi auth_refresh fan-out failed for one child error=\"agent error: pi auth_refresh "
                 "failed: no auth\""),
      1)
      << log_.text();
  auto to_c = pipes_[2].lines();
  ASSERT_EQ(to_c.size(), 1u);
  EXPECT_EQ(to_c[0].dump(), R"({"type":"auth_refresh","providerId":"anthropic","id":"kesh-1"})");
  pipes_[2].client->resolve_response(json(R"({"type":"response","id":"kesh-1","success":true})"));
  backend_.io.restart();
  backend_.io.poll();
  EXPECT_EQ(pipes_[1].client->pending_count() + pipes_[2].client->pending_count(), 0u);
}

// The records share one fixture, so a request caused by any of them would still be in a pipe at
// the end.
TEST_F(AuthRefreshTest, NoRefreshUnlessTheLoginEndedWithTheBooleanTrue) {
  for (const char* record : {
           R"({"type":"auth_login_end","loginId":"l1","success":"true"})",
           R"({"type":"auth_login_end","loginId":"l1","success":false})",
           R"({"type":"auth_login_end","loginId":"l1"})",
           R"({"type":"auth_event","loginId":"l1","success":true})",
           R"({"type":"auth_prompt","loginId":"l1","success":true})",
           R"({"type":"auth_prompt_cancel","loginId":"l1","success":true})",
       })
    from_a(record);
  for (auto& pipe : pipes_)
    EXPECT_TRUE(pipe.lines().empty());
  // A record without a session that reached the routing would leave a "no session dropped" line
  // here.
  EXPECT_EQ(log_.text(), "") << "login records never reach the session routing";
}

// A null providerId leaves the field out of the request instead of being passed on as null.
TEST_F(AuthRefreshTest, WithoutAProviderIdTheRefreshNamesNone) {
  from_a(R"({"type":"auth_login_end","loginId":"l1","success":true,"providerId":null})");
  auto to_b = pipes_[1].lines();
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0].dump(), R"({"type":"auth_refresh","id":"kesh-1"})");
}

TEST(AuthRefresh, TheOnlyHostStartsNoRefresh) {
  Backend backend;
  auto pipe = testing::pipe_host(backend.io.get_executor());
  auto host = testing::idle_process(pipe.client);
  backend.shared->pool.insert(test_key("/a"), host);
  backend.dispatch(json(R"({"type":"auth_login_end","loginId":"l1","success":true})"), pipe.client,
                   test_key("/a"));
  backend.io.restart();
  backend.io.poll();
  EXPECT_TRUE(pipe.lines().empty());
  EXPECT_EQ(pipe.client->pending_count(), 0u);
}

// The match is on the whole name and its case: neither the prefix "auth" nor "Auth_event" passes.
TEST(LoginRecordTypes, Table) {
  for (const char* type : {"auth_event", "auth_prompt", "auth_prompt_cancel", "auth_login_end"})
    EXPECT_TRUE(is_login_record_type(type)) << type;
  for (const char* type : {"auth_refresh", "auth", "Auth_event", "", "response"})
    EXPECT_FALSE(is_login_record_type(type)) << type;
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::events
