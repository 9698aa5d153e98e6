// Error reporting as `keshd start` sets it up: init from the environment,
// log events through the report layer, envelopes to a loopback service.

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <chrono>
#include <exception>
#include <stdexcept>

#include "envelope_reader.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/temp_home.hpp"
#include "quorval/types/version.hpp"
#include "telemetry/client.hpp"
#include "telemetry/panic.hpp"
#include "telemetry/report_layer.hpp"
#include "telemetry/telemetry.hpp"

namespace keshd::telemetry {
namespace {

using namespace std::chrono_literals;
using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;
using telemetry_tests::read_envelope;

class ReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeHttpServer::start();
    ASSERT_TRUE(started) << started.error().message;
    server_.emplace(std::move(*started));
    server_->set_fallback(CannedResponse{.status = 200});
  }

  std::string dsn() const {
    return "http://0123456789abcdef0123456789abcdef@" + server_->url().substr(7) + "/42";
  }

  // A logger writing only to the report layer, as the daemon's does beside its file.
  static spdlog::logger reporting_logger(const std::string& name) {
    return spdlog::logger(name, report_layer());
  }

  quorval::testing::TempHome home_;
  std::optional<FakeHttpServer> server_;
};

TEST_F(ReportingTest, ZeroSwitchesReportingOff) {
  home_.set_env("KESHD_SENTRY", "0");
  EXPECT_FALSE(init().has_value());
  EXPECT_EQ(current_client(), nullptr);
}

TEST_F(ReportingTest, WithoutADsnNothingIsSent) {
  // Any value but "0" keeps reporting on; this one names no service, and the
  // build names none either.
  for (const char* value : {"false", "00"}) {
    home_.set_env("KESHD_SENTRY", value);
    auto handle = init();
    ASSERT_TRUE(handle.has_value()) << value;
    EXPECT_EQ(current_client().get(), &handle->client());
    auto logger = reporting_logger("keshd");
    logger.error("cannot bind port 8123");
    EXPECT_EQ(handle->client().pending(), 0u);
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ReportingTest, AnErrorIsSentWithTheWarningsBeforeItMasked) {
  home_.set_env("KESHD_SENTRY", dsn());
  auto handle = init();
  ASSERT_TRUE(handle.has_value());
  const std::string home = home_.home().string();

  auto logger = reporting_logger("keshd::sync");
  logger.info("sync started");
  logger.warn("slow upload of " + home + "/notes.md access_token=tok123");
  logger.error("cannot read " + home + "/x.txt");
  ASSERT_TRUE(handle->client().flush(10s));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/42/envelope/");
  EXPECT_EQ(
      requests[0].header("X-Sentry-Auth"),
      "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, sentry_client=keshd.telemetry/" +
          std::string(quorval::types::kVersion));
  const auto envelope = read_envelope(requests[0].body);
  const auto& event = envelope.event;
  EXPECT_EQ(event["message"], "cannot read ~/x.txt");
  EXPECT_EQ(event["logger"], "keshd::sync");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "keshd@" + std::string(quorval::types::kVersion));
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"]["component"], "keshd");
  EXPECT_EQ(event["tags"]["os.family"], "linux");
  EXPECT_FALSE(event.contains("server_name"));
  EXPECT_FALSE(event.contains("user"));
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1u);  // the info event is no breadcrumb
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "slow upload of ~/notes.md access_token=***");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["level"], "warning");
  EXPECT_EQ(requests[0].body.find(home), std::string::npos);
  EXPECT_EQ(requests[0].body.find("tok123"), std::string::npos);
}

TEST_F(ReportingTest, WarningsAloneSendNothingAndRepeatsAreDropped) {
  home_.set_env("KESHD_SENTRY", dsn());
  auto handle = init();
  ASSERT_TRUE(handle.has_value());
  auto logger = reporting_logger("keshd::mqtt");
  logger.warn("broker slow");
  logger.info("connected");
  ASSERT_TRUE(handle->client().flush(10s));
  EXPECT_TRUE(server_->requests().empty());

  logger.error("retry 3 of 5 failed");
  logger.error("retry 4 of 5 failed");
  logger.critical("out of memory");
  ASSERT_TRUE(handle->client().flush(10s));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(read_envelope(requests[0].body).event["message"], "retry 3 of 5 failed");
  EXPECT_EQ(read_envelope(requests[1].body).event["level"], "fatal");
}

TEST_F(ReportingTest, DroppingTheHandleFlushesAndUnbinds) {
  home_.set_env("KESHD_SENTRY", dsn());
  {
    auto handle = init();
    ASSERT_TRUE(handle.has_value());
    reporting_logger("keshd").error("last words");
  }
  EXPECT_EQ(current_client(), nullptr);
  EXPECT_EQ(server_->requests().size(), 1u);
  reporting_logger("keshd").error("after the end");
  EXPECT_EQ(server_->requests().size(), 1u);
}

[[noreturn]] void fail_deep_inside() {
  throw std::runtime_error("invariant broken at /tmp/state.db");
}

TEST_F(ReportingTest, AFaultIsReportedWithItsExceptionAndStack) {
  home_.set_env("KESHD_SENTRY", dsn());
  auto handle = init();
  ASSERT_TRUE(handle.has_value());
  try {
    fail_deep_inside();
  } catch (...) {
    // What the process's terminate handler does before the process ends.
    report_current_exception();
  }
  ASSERT_EQ(server_->requests().size(), 1u);
  const auto event = read_envelope(server_->requests()[0].body).event;
  EXPECT_EQ(event["level"], "fatal");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "invariant broken at /tmp/state.db");
  EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
}

void earlier_handler() {
  std::abort();
}

TEST_F(ReportingTest, FaultsAreWatchedWhileReportingIsOn) {
  home_.set_env("KESHD_SENTRY", dsn());
  const std::terminate_handler before = std::set_terminate(earlier_handler);
  {
    auto handle = init();
    ASSERT_TRUE(handle.has_value());
    EXPECT_NE(std::get_terminate(), earlier_handler);
  }
  EXPECT_EQ(std::get_terminate(), earlier_handler);
  std::set_terminate(before);
}

}  // namespace
}  // namespace keshd::telemetry
