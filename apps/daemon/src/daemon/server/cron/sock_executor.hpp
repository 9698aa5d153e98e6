#pragma once

// SockCronExecutor: the cron service's executor inside the daemon. It speaks
// the control socket's JSON commands without a socket: "cron-prepare-session",
// "prompt-await" and "channel-send" go, with a one-shot reply, straight onto
// the main loop's command queue; a reply token is resolved directly.
//
// Until the main loop has started (the ready flag) every loop command is
// refused with "keshd is not connected yet (no team claimed, or offline since
// it started); cron runs need its cloud connection" and nothing is queued.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cron/executor.hpp"
#include "daemon/server/control_socket/sock_command.hpp"

namespace keshd::daemon::server::cron {

inline constexpr std::string_view kNotConnectedYet =
    "keshd is not connected yet (no team claimed, or offline since it started); cron runs need its cloud "
    "connection";

class SockCronExecutor final : public keshd::cron::CronExecutor {
 public:
  // `resolve_reply_token` answers a token as resolve-reply-token does.
  SockCronExecutor(control_socket::CommandSender commands, std::shared_ptr<std::atomic<bool>> ready,
                   std::function<std::string(std::string_view token)> resolve_reply_token);

  boost::asio::awaitable<std::expected<std::string, std::string>> prepare_session(
      std::string session_key, std::optional<std::string> job_name) override;
  boost::asio::awaitable<std::expected<keshd::cron::PromptAwaitOutcome, std::string>> prompt_await(
      keshd::cron::PromptAwaitRequest request) override;
  boost::asio::awaitable<std::expected<void, std::string>> channel_send(std::string channel,
                                                                        std::string target,
                                                                        std::string message) override;
  std::expected<std::pair<std::string, std::string>, std::string> resolve_reply_token(
      std::string token) override;

 private:
  // Sends the JSON command through the loop; the successful answer as its
  // trimmed JSON text, or the failure.
  boost::asio::awaitable<std::expected<std::string, std::string>> exchange(control_socket::JsonValue request);

  control_socket::CommandSender commands_;
  std::shared_ptr<std::atomic<bool>> ready_;
  std::function<std::string(std::string_view)> resolve_reply_token_;
};

}  // namespace keshd::daemon::server::cron
