#pragma once

// CronExecutor: how the cron service reaches the daemon's agents and chats.
// The daemon server installs one at start-up; every failure is a plain text.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace keshd::cron {

struct ModelOverride {
  std::string provider;
  std::string model;
};

// One prompt of a job run; crosses the executor as a snake_case JSON object.
struct PromptAwaitRequest {
  std::optional<std::string> job_name;
  std::string session_key;
  std::string message;
  std::optional<std::string> working_directory;
  std::optional<std::string> workspace_root;
  std::optional<ModelOverride> model_override;
  std::optional<std::string> agent_type;
  std::optional<std::string> permission_mode;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint64_t> idle_timeout_secs;
};

struct PromptAwaitOutcome {
  std::string text;
  std::string session_id;
  std::optional<std::string> agent_error;
  bool timed_out = false;
};

class CronExecutor {
 public:
  virtual ~CronExecutor() = default;
  // The cloud session id of the run's session key.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> prepare_session(
      std::string session_key, std::optional<std::string> job_name) = 0;
  virtual boost::asio::awaitable<std::expected<PromptAwaitOutcome, std::string>> prompt_await(
      PromptAwaitRequest request) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> channel_send(std::string channel,
                                                                                std::string target,
                                                                                std::string message) = 0;
  // (channel, delivery target) of a chat's reply token.
  virtual std::expected<std::pair<std::string, std::string>, std::string> resolve_reply_token(
      std::string token) = 0;
};

}  // namespace keshd::cron
