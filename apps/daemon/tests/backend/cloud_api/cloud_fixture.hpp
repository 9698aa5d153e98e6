#pragma once

// A team cloud for the cloud client's tests: a loopback FakeHttpServer that
// answers the token refresh and the API paths from scripts the test fills,
// a clock the test moves by hand, and the team's backend.toml in a
// temporary home.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "backend/cloud_api/cloud_api_backend.hpp"
#include "config/provider_config/provider_config.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/temp_home.hpp"
#include "quorval/testing/test_ca.hpp"

namespace keshd::backend::cloud_api::testing {

using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;
using quorval::testing::RecordedRequest;
using quorval::testing::TestCa;

inline constexpr const char* kRefreshPath = "/v1/auth/refresh";
// Distinctive, so a test can look for them in logs and error texts.
inline constexpr const char* kRefreshToken = "RT-SECRET-0";

class ManualClock final : public Clock {
 public:
  static constexpr std::int64_t kStartEpoch = 1'700'000'000;

  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(monotonic_.load()));
  }
  std::int64_t epoch_secs_now() const override { return epoch_.load(); }

  // Both clocks move together, as real time does.
  void advance(std::chrono::seconds by) {
    monotonic_ += by.count();
    epoch_ += by.count();
  }
  // Only the wall clock moves (set by hand, or by the network).
  void set_epoch(std::int64_t epoch) { epoch_ = epoch; }

 private:
  std::atomic<std::int64_t> monotonic_{1000};
  std::atomic<std::int64_t> epoch_{kStartEpoch};
};

inline TestCa make_ca(std::vector<std::string> extra_names = {}) {
  auto ca = TestCa::create({.extra_dns_names = std::move(extra_names)});
  if (!ca) throw std::runtime_error(ca.error().message);
  return std::move(*ca);
}

inline FakeHttpServer start_server(const TestCa* tls = nullptr) {
  auto server = FakeHttpServer::start({.tls = tls});
  if (!server) throw std::runtime_error(server.error().message);
  return std::move(*server);
}

inline quorval::transport::tls::TlsConfig trusting(const TestCa& ca) {
  quorval::transport::tls::RootStore roots;
  roots.add_pem(ca.ca_cert_pem());
  return quorval::transport::tls::config_from_roots(std::move(roots));
}

inline CannedResponse json(int status, std::string body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// What the fake cloud answers: refreshes and API requests each from a queue
// of their own, then from a default. Filled by the test, read by the
// server's thread. A refresh may be held until the test lets it go.
class CloudScript {
 public:
  explicit CloudScript(const ManualClock& clock) : clock_(clock) {}

  // A refresh answer with the access token "AT-SECRET-<n>" (n counts the
  // refreshes from 1) valid for an hour.
  CannedResponse fresh_token() {
    const int n = ++tokens_;
    return json(200, R"({"accessToken":"AT-SECRET-)" + std::to_string(n) + R"(","expiresAt":)" +
                         std::to_string(clock_.epoch_secs_now() + 3600) + "}");
  }

  void enqueue_refresh(CannedResponse response) { push(refreshes_, std::move(response)); }
  void enqueue_api(CannedResponse response) { push(api_, std::move(response)); }
  void set_api_default(CannedResponse response) {
    const std::lock_guard lock(mutex_);
    api_default_ = std::move(response);
  }

  // The next refreshes wait until release().
  void hold_refreshes() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  CannedResponse answer(const RecordedRequest& request) {
    if (request.target != kRefreshPath) return pop(api_).value_or(api_default());
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });
    }
    auto scripted = pop(refreshes_);
    return scripted ? *scripted : fresh_token();
  }

 private:
  void push(std::deque<CannedResponse>& queue, CannedResponse response) {
    const std::lock_guard lock(mutex_);
    queue.push_back(std::move(response));
  }
  std::optional<CannedResponse> pop(std::deque<CannedResponse>& queue) {
    const std::lock_guard lock(mutex_);
    if (queue.empty()) return std::nullopt;
    CannedResponse next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  CannedResponse api_default() {
    const std::lock_guard lock(mutex_);
    return api_default_;
  }

  const ManualClock& clock_;
  std::atomic<int> tokens_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::deque<CannedResponse> refreshes_;
  std::deque<CannedResponse> api_;
  CannedResponse api_default_ = json(200, R"({"ok":true})");
};

// The records the tests send and read.
struct Echo {
  bool ok = false;
  static constexpr auto describe() {
    namespace r = quorval::records;
    return r::record("Echo", r::field("ok", &Echo::ok));
  }
};
struct Note {
  std::string text;
  static constexpr auto describe() {
    namespace r = quorval::records;
    return r::record("Note", r::field("text", &Note::text));
  }
};

class CloudTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CloudScript script{*clock};
  FakeHttpServer cloud = start_server();
  std::filesystem::path backend_toml = home.keshd_home() / "teams" / "team-1" / "state" / "backend.toml";
  ProviderConfig config{
      .url = cloud.url(), .refresh_token = kRefreshToken, .team_id = "team-1", .actor_id = "actor-1"};

  void SetUp() override {
    cloud.set_handler([this](const RecordedRequest& request) { return script.answer(request); });
    ASSERT_TRUE(ProviderConfig::write_backend_toml(backend_toml, config));
  }

  CloudApiBackend make_backend(CloudApiOptions options = {}) const {
    options.clock = clock;
    return CloudApiBackend::with_persist_path(config, backend_toml, std::move(options));
  }

  std::vector<RecordedRequest> requests_to(std::string_view target) const {
    std::vector<RecordedRequest> out;
    for (auto& request : cloud.requests())
      if (request.target == target) out.push_back(request);
    return out;
  }
  std::vector<RecordedRequest> refreshes() const { return requests_to(kRefreshPath); }
};

}  // namespace keshd::backend::cloud_api::testing
