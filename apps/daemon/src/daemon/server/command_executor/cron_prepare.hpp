#pragma once

// The "cron-prepare-session" command: the cloud session of a cron session
// key ("cron/<job>/<run>"), created ahead of the run's first turn. A key
// already running or prepared is answered from the cache without a cloud
// call (also without a team id); otherwise the configured team id is
// required and a new cloud session is created and remembered as prepared.
//
// Reply: {"ok":true,"result":{"session_id":id}} or {"ok":false,"error":text}.
// Runs on the main loop, which owns the cache, so nothing here locks.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "cron/session_cache.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::command_executor {

// (team id, session key, job name) -> the new cloud session id, or its error text.
using CreateCronCloudSession = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    std::string team_id, std::string session_key, std::optional<std::string> job_name)>;

struct CronPrepareServices {
  keshd::cron::CronSessionCache& cache;
  // The configured team id; blank when the daemon has none.
  std::function<std::string()> team_id;
  CreateCronCloudSession create_cron_cloud_session;
};

boost::asio::awaitable<std::string> handle_cron_prepare_session(const quorval::records::JsonValue& request,
                                                                CronPrepareServices& services);

// "Cron: " and the first 60 characters of the job name; "Cron job" without one.
std::string cron_session_title(const std::optional<std::string>& job_name);
// The text after "cron/" up to the next "/"; none for a key without the prefix.
std::optional<std::string> cron_job_id_from_session_key(std::string_view key);

// Creates the cloud session with the daemon's actor as its primary agent;
// a failure reads "create_cron_session: <backend error>".
boost::asio::awaitable<std::expected<std::string, std::string>> create_cron_cloud_session(
    backend::Backend& backend, std::string team_id, std::string session_key,
    std::optional<std::string> job_name);

}  // namespace keshd::daemon::server::command_executor
