#include "runtime/turn_trace/upload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <set>

#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "runtime/turn_trace/digest.hpp"
#include "runtime/turn_trace/events.hpp"
#include "runtime/turn_trace/gunzip.hpp"

namespace keshd::runtime::turn_trace {
namespace {

namespace asio = boost::asio;
using backend::BackendError;
using backend::Pending;
using backend::TurnTraceStatus;
using backend::TurnTraceUpload;
using namespace test_events;
using testing::gunzip;

// A cloud that answers each target by its session id and records what
// reached it.
class TraceCloud final : public keshd::testing::FakeBackend {
 public:
  struct Prepared {
    std::string session_id, turn_id, message_id, sha256;
    std::uint64_t size = 0;
  };
  struct Completed {
    std::string session_id, message_id, sha256;
    std::uint64_t size = 0;
    TurnTraceStatus status;
  };

  std::map<std::string, BackendError> prepare_errors;  // by session id
  std::map<std::string, BackendError> put_errors;      // by the address's session
  std::map<std::string, BackendError> complete_errors;

  Pending<std::string> prepare_turn_trace_upload(const TurnTraceUpload& upload) override {
    const std::string session(upload.session_id);
    {
      std::lock_guard lock(mutex_);
      prepared_.push_back({session, std::string(upload.turn_id), std::string(upload.message_id),
                           std::string(upload.sha256), upload.size});
    }
    if (auto found = prepare_errors.find(session); found != prepare_errors.end())
      co_return std::unexpected(found->second);
    co_return "https://storage.test/" + session;
  }

  Pending<void> put_turn_trace_blob(std::string_view url, std::string content) override {
    const std::string session(url.substr(url.rfind('/') + 1));
    {
      std::lock_guard lock(mutex_);
      puts_[session].push_back(std::move(content));
    }
    if (auto found = put_errors.find(session); found != put_errors.end())
      co_return std::unexpected(found->second);
    co_return std::expected<void, BackendError>{};
  }

  Pending<void> complete_turn_trace_upload(const TurnTraceUpload& upload, TurnTraceStatus status) override {
    const std::string session(upload.session_id);
    {
      std::lock_guard lock(mutex_);
      completed_.push_back(
          {session, std::string(upload.message_id), std::string(upload.sha256), upload.size, status});
    }
    if (auto found = complete_errors.find(session); found != complete_errors.end())
      co_return std::unexpected(found->second);
    co_return std::expected<void, BackendError>{};
  }

  std::vector<Prepared> prepared() const {
    std::lock_guard lock(mutex_);
    return prepared_;
  }
  std::map<std::string, std::vector<std::string>> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  // By session id; each session at most once.
  std::map<std::string, Completed> completed() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, Completed> out;
    for (const Completed& c : completed_) {
      EXPECT_TRUE(out.emplace(c.session_id, c).second) << "complete called twice for " << c.session_id;
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Prepared> prepared_;
  std::map<std::string, std::vector<std::string>> puts_;
  std::vector<Completed> completed_;
};

BackendError provider_error(std::optional<std::string> code, std::string message) {
  return BackendError::provider("cloud_api", std::move(code), std::move(message));
}

// The same turn, built twice: once to upload and once to know its text.
TurnTrace sample_trace() {
  TurnTrace trace("turn-1", ticking_clock());
  trace.record(1, "", thinking("planning"));
  trace.record(2, "", tool_use(R"({"cmd":"ls"})"));
  trace.record(3, "", output("all done", false));  // still pending: finish writes it
  return trace;
}

class TraceUpload : public ::testing::Test {
 protected:
  // The daemon has set OpenSSL up on its main thread long before a turn
  // ends. Set up first on the upload's worker thread, OpenSSL would keep
  // that thread's error state for good, which the leak checker reports.
  void SetUp() override { (void)sha256_hex(""); }

  void upload(std::vector<TraceTarget> targets, TurnTrace trace = sample_trace()) {
    spawn_trace_upload(io.get_executor(), cloud, std::move(trace), std::move(targets));
    io.run();  // until the detached task and every target have finished
  }

  keshd::testing::LogCapture log;
  asio::io_context io;
  std::shared_ptr<TraceCloud> cloud = std::make_shared<TraceCloud>();
  const std::string text = sample_trace().finish();
};

TEST_F(TraceUpload, OneCompressedBlobGoesToEveryTargetWithItsOwnCompleteCall) {
  upload({{"s1", "m1"}, {"s2", "m2"}});

  const auto prepared = cloud->prepared();
  ASSERT_EQ(prepared.size(), 2u);
  std::set<std::string> sessions;
  for (const auto& p : prepared) {
    sessions.insert(p.session_id + "/" + p.message_id);
    EXPECT_EQ(p.turn_id, "turn-1");
    EXPECT_EQ(p.sha256, prepared[0].sha256) << "compressed once";
    EXPECT_EQ(p.size, prepared[0].size);
  }
  EXPECT_EQ(sessions, (std::set<std::string>{"s1/m1", "s2/m2"}));

  const auto puts = cloud->puts();
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& [session, bodies] : puts) {
    ASSERT_EQ(bodies.size(), 1u) << session;
    EXPECT_EQ(gunzip(bodies[0]), text) << session;
    EXPECT_EQ(sha256_hex(bodies[0]), prepared[0].sha256);
    EXPECT_EQ(bodies[0].size(), prepared[0].size);
  }

  const auto completed = cloud->completed();
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed.at("s1").message_id, "m1");
  EXPECT_EQ(completed.at("s2").message_id, "m2");
  for (const auto& [session, c] : completed) {
    EXPECT_EQ(c.status, TurnTraceStatus::Uploaded) << session;
    EXPECT_EQ(c.sha256, prepared[0].sha256);
  }
  EXPECT_EQ(log.count("turn trace"), 0) << log.text();
}

TEST_F(TraceUpload, AConflictLeavesThatTargetAloneWithoutAWord) {
  cloud->prepare_errors.emplace("s1", provider_error("conflict", "trace exists"));
  upload({{"s1", "m1"}, {"s2", "m2"}});
  EXPECT_EQ(cloud->prepared().size(), 2u);
  const auto puts = cloud->puts();
  EXPECT_EQ(puts.size(), 1u);
  EXPECT_TRUE(puts.contains("s2"));
  const auto completed = cloud->completed();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed.at("s2").status, TurnTraceStatus::Uploaded);
  EXPECT_EQ(log.text(), "");
}

TEST_F(TraceUpload, FailuresAreReportedAsFailedWarnedOnceAndNeverRetried) {
  cloud->put_errors.emplace(
      "s1", provider_error(std::nullopt, "turn trace PUT blob failed (storage.test): HTTP 403"));
  cloud->prepare_errors.emplace("s2", provider_error("forbidden", "no"));
  cloud->prepare_errors.emplace("s3", BackendError::auth("not onboarded"));
  cloud->complete_errors.emplace("s4", BackendError::not_found("no such turn"));
  upload({{"s1", "m1"}, {"s2", "m2"}, {"s3", "m3"}, {"s4", "m4"}});

  EXPECT_EQ(cloud->prepared().size(), 4u) << "one prepare per target, no retry";
  const auto puts = cloud->puts();
  EXPECT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts.at("s1").size(), 1u);
  const auto completed = cloud->completed();
  ASSERT_EQ(completed.size(), 4u);
  EXPECT_EQ(completed.at("s1").status, TurnTraceStatus::Failed);
  EXPECT_EQ(completed.at("s2").status, TurnTraceStatus::Failed);
  EXPECT_EQ(completed.at("s3").status, TurnTraceStatus::Failed);
  EXPECT_EQ(completed.at("s4").status, TurnTraceStatus::Uploaded);

  EXPECT_EQ(
      log.count("warning turn trace upload failed e=\"Provider { provider: \\\"cloud_api\\\", code: None, "
                "message: \\\"turn trace PUT blob failed (storage.test): HTTP 403\\\" }\" session_id=s1 "
                "turn_id=turn-1"),
      1)
      << log.text();
  EXPECT_EQ(log.count("warning turn trace prepare failed e=\"Provider { provider: \\\"cloud_api\\\", code: "
                      "Some(\\\"forbidden\\\"), message: \\\"no\\\" }\" session_id=s2 turn_id=turn-1"),
            1)
      << log.text();
  EXPECT_EQ(log.count("warning turn trace prepare failed e=\"Auth(\\\"not onboarded\\\")\" session_id=s3 "
                      "turn_id=turn-1"),
            1)
      << log.text();
  EXPECT_EQ(log.count("warning turn trace complete failed e=\"NotFound(\\\"no such turn\\\")\" session_id=s4 "
                      "turn_id=turn-1 status=Uploaded"),
            1)
      << log.text();
  EXPECT_EQ(log.lines().size(), 4u) << log.text();
}

TEST_F(TraceUpload, NothingIsSentWithoutTargetsOrWithAnEmptyTrace) {
  upload({});
  TurnTrace untraced("turn-1", ticking_clock());
  untraced.record(0, "", plan_update());
  upload({{"s1", "m1"}}, std::move(untraced));
  EXPECT_TRUE(cloud->prepared().empty());
  EXPECT_TRUE(cloud->puts().empty());
  EXPECT_TRUE(cloud->completed().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(TraceUpload, ATraceOfOnlyDroppedLinesIsStillSent) {
  TurnTrace broken("turn-1", ticking_clock());
  broken.record(0, "", error("\xff", ""));
  ASSERT_EQ(broken.lines_written(), 0u);
  upload({{"s1", "m1"}}, std::move(broken));
  const auto puts = cloud->puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(gunzip(puts.at("s1").at(0)),
            R"({"turn_seq":1,"type":"trace_truncated","ts_ms":1001,"dropped_events":1})"
            "\n");
}

}  // namespace
}  // namespace keshd::runtime::turn_trace
