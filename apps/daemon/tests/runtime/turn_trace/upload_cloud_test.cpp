// The whole upload against the real cloud client: a loopback cloud answers
// prepare and complete, and a separate loopback storage server takes the PUT.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "fakes/log_capture.hpp"
#include "runtime/turn_trace/digest.hpp"
#include "runtime/turn_trace/events.hpp"
#include "runtime/turn_trace/gunzip.hpp"
#include "runtime/turn_trace/upload.hpp"

namespace keshd::runtime::turn_trace {
namespace {

namespace asio = boost::asio;
using namespace backend::cloud_api::testing;
using namespace test_events;
using turn_trace::testing::gunzip;

class TraceUploadToCloud : public CloudTest {
 protected:
  FakeHttpServer storage = start_server();
};

TEST_F(TraceUploadToCloud, PreparePutAndCompleteCarryTheGzippedTraceItsDigestAndSize) {
  const std::string presigned = storage.url() + "/bucket/turn-1.gz?X-Sig=abc";
  script.enqueue_api(json(200, R"({"presignedPut":")" + presigned + R"("})"));
  script.enqueue_api(json(200, "{}"));
  storage.enqueue({.status = 200});

  TurnTrace trace("turn-1", ticking_clock());
  trace.record(1, "", output("héllo", true, "model-a"));
  trace.record(2, "", status(2, 3));
  TurnTrace same("turn-1", ticking_clock());
  same.record(1, "", output("héllo", true, "model-a"));
  same.record(2, "", status(2, 3));
  const std::string text = std::move(same).finish();

  keshd::testing::LogCapture log;
  {
    asio::io_context io;
    std::shared_ptr<backend::Backend> cloud_backend =
        std::make_shared<backend::cloud_api::CloudApiBackend>(make_backend());
    spawn_trace_upload(io.get_executor(), cloud_backend, std::move(trace), {{"sess-1", "msg-1"}});
    cloud_backend.reset();
    io.run();
  }

  const auto sent = storage.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/bucket/turn-1.gz?X-Sig=abc");
  EXPECT_EQ(gunzip(sent[0].body), text);
  EXPECT_EQ(sent[0].header("content-length"), std::to_string(sent[0].body.size()));
  EXPECT_FALSE(sent[0].header("authorization"));

  const std::string digest = sha256_hex(sent[0].body);
  const std::string size = std::to_string(sent[0].body.size());
  const auto prepare = requests_to("/v1/sessions/sess-1/turns/turn-1/trace/prepare");
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(prepare[0].body,
            R"({"teamId":"team-1","messageId":"msg-1","size":)" + size + R"(,"sha256":")" + digest + R"("})");
  const auto complete = requests_to("/v1/sessions/sess-1/turns/turn-1/trace/complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].body, R"({"teamId":"team-1","messageId":"msg-1","size":)" + size + R"(,"sha256":")" +
                                  digest + R"(","status":"uploaded"})");
  EXPECT_EQ(log.count("turn trace"), 0) << log.text();
}

TEST_F(TraceUploadToCloud, AStorageRefusalIsReportedAsFailedOnce) {
  script.enqueue_api(json(200, R"({"presignedPut":")" + storage.url() + R"(/b/t.gz"})"));
  script.enqueue_api(json(200, "{}"));
  storage.enqueue({.status = 403, .body = "denied"});

  TurnTrace trace("turn-1", ticking_clock());
  trace.record(0, "", error("boom", ""));
  keshd::testing::LogCapture log;
  {
    asio::io_context io;
    spawn_trace_upload(io.get_executor(),
                       std::make_shared<backend::cloud_api::CloudApiBackend>(make_backend()),
                       std::move(trace), {{"sess-1", "msg-1"}});
    io.run();
  }
  EXPECT_EQ(storage.requests().size(), 1u) << "not retried";
  const auto complete = requests_to("/v1/sessions/sess-1/turns/turn-1/trace/complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_NE(complete[0].body.find(R"("status":"failed")"), std::string::npos) << complete[0].body;
  EXPECT_EQ(
      log.count("warning turn trace upload failed e=\"Provider { provider: \\\"cloud_api\\\", code: None, "
                "message: \\\"turn trace PUT blob failed (127.0.0.1): HTTP 403 Forbidden\\\" }\" "
                "session_id=sess-1 turn_id=turn-1"),
      1)
      << log.text();
}

}  // namespace
}  // namespace keshd::runtime::turn_trace
