#pragma once

// A registry on a hand-moved monotonic clock, with host clients that are
// only identities (their standard input goes nowhere).

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/login/records.hpp"
#include "runtime/pi_rpc/login/registry.hpp"

namespace keshd::runtime::pi_rpc::login {

class ManualClock {
 public:
  LoginRegistry::Clock clock() const {
    return [now = now_] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration by) { *now_ += by; }

 private:
  // Far from the clock's epoch, so that "an hour ago" is a valid instant.
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(24 * 365));
};

class LoginFixture : public ::testing::Test {
 public:  // the case tables reach in through a reference
  std::shared_ptr<PiClient> new_client() { return PiClient::create(io_.get_executor(), {}); }

  // Begins a login (no other running login of the provider may be active)
  // and binds it to `client`.
  void start(const std::string& login_id, const std::string& provider_id,
             const std::shared_ptr<PiClient>& client) {
    ASSERT_EQ(registry_->begin(login_id, provider_id), std::nullopt);
    registry_->attach_client(login_id, client);
  }

  // One record from `sender`'s output, as the host output reader hands it on.
  bool feed(const std::shared_ptr<PiClient>& sender, const std::string& type, const char* record) {
    return registry_->handle_host_event(type, Json::parse(record), sender);
  }

  LoginSnapshot poll(const std::string& login_id, std::uint64_t cursor = 0) {
    std::optional<LoginSnapshot> snapshot = registry_->poll(login_id, cursor);
    EXPECT_TRUE(snapshot.has_value()) << login_id << " is not registered";
    return snapshot.value_or(LoginSnapshot{});
  }

  // Runs a coroutine to its end on the fixture's io_context, which outlives
  // the registry and every host client it holds.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result.emplace(std::move(value));
    });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // A new empty registry on the same clock.
  void reset_registry() { registry_ = std::make_unique<LoginRegistry>(clock_.clock()); }

  boost::asio::io_context io_;
  ManualClock clock_;
  std::unique_ptr<LoginRegistry> registry_ = std::make_unique<LoginRegistry>(clock_.clock());
  std::shared_ptr<PiClient> host_a_ = new_client();
  std::shared_ptr<PiClient> host_b_ = new_client();
};

}  // namespace keshd::runtime::pi_rpc::login
