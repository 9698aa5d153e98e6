/*
 * Answers a request to prepare the cloud session of a cron run, creating one only if the cache has
 * none for the key. The handler validates the key, looks in the cache, checks the team id, then
 * awaits the creation hook and stores the new id. create_cron_cloud_session does the backend call,
 * deriving the title from the job name and the job id from the session key.
 */
#include "daemon/server/command_executor/cron_prepare.hpp"

#include <cstddef>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/command_executor/reply.hpp"

namespace keshd::daemon::server::command_executor {

namespace asio = boost::asio;
using quorval::records::JsonValue;

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::cron";
constexpr std::string_view kCronPrefix = "cron/";
constexpr std::size_t kTitleChars = 60;

std::string session_reply(const std::string& session_id) {
  JsonValue result = JsonValue::object();
  result["session_id"] = session_id;
  return ok_reply(std::move(result));
}

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx, 0x80 to 0xBF, continue a character and are not counted, so a cut
    // never falls inside one.
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    // The cut is made at the first byte of the character after the last one wanted: with a count
    // of 60 it falls where the 61st begins. Text of 60 characters or fewer reaches the end of the
    // loop and is returned whole.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace

std::string cron_session_title(const std::optional<std::string>& job_name) {
  if (!job_name || job_name->empty()) return "Cron job";
  return "Cron: " + std::string(first_scalars(*job_name, kTitleChars));
}

std::optional<std::string> cron_job_id_from_session_key(std::string_view key) {
  if (!key.starts_with(kCronPrefix)) return std::nullopt;
  const auto rest = key.substr(kCronPrefix.size());
  // "cron/daily/17" gives "daily". Without a second slash, find returns npos and the whole rest is
  // taken, so "cron/daily" also gives "daily"; the bare prefix gives an empty id, not none.
  return std::string(rest.substr(0, rest.find('/')));
}

asio::awaitable<std::expected<std::string, std::string>> create_cron_cloud_session(
    backend::Backend& backend, std::string team_id, std::string session_key,
    std::optional<std::string> job_name) {
  const std::string title = cron_session_title(job_name);
  const auto job_id = cron_job_id_from_session_key(session_key);
  const std::string actor_id = backend.actor_id();
  // The view points into job_id, a local kept in the coroutine frame, so it stays valid while the
  // backend call is suspended.
  std::optional<std::string_view> job_id_view;
  if (job_id) job_id_view = *job_id;
  auto created = co_await backend.create_cron_session(team_id, actor_id, title, job_id_view);
  if (!created) co_return std::unexpected("create_cron_session: " + created.error().message());
  co_return std::move(*created);
}

asio::awaitable<std::string> handle_cron_prepare_session(const JsonValue& request,
                                                         CronPrepareServices& services) {
  const auto key_field = request.is_object() ? request.find("session_key") : request.end();
  // The object test comes first because the iterator may only be compared and read when the
  // request is an object. It also makes the later look-up of job_name valid.
  if (!request.is_object() || key_field == request.end() || !key_field->is_string()) {
    co_return error_reply("cron-prepare-session: missing 'session_key'");
  }
  const std::string key = key_field->get<std::string>();
  if (!key.starts_with(kCronPrefix)) {
    co_return error_reply("cron-prepare-session: session_key must start with 'cron/'");
  }
  // The job name is optional: when it is missing or not a string the request still succeeds.
  std::optional<std::string> job_name;
  if (auto job = request.find("job_name"); job != request.end() && job->is_string()) {
    job_name = job->get<std::string>();
  }

  // A running session takes precedence over a merely prepared one for the same key.
  if (auto pair = services.cache.get_pair(key)) co_return session_reply(pair->cloud_session_id);
  if (auto prepared = services.cache.get_prepared(key)) co_return session_reply(*prepared);

  const std::string team_id = services.team_id ? services.team_id() : std::string();
  // Blanks are trimmed only for this test; the id is passed on as configured.
  if (text::trim_ascii(team_id).empty())
    co_return error_reply("daemon has no team_id; run `keshd init` first");

  auto created = co_await services.create_cron_cloud_session(team_id, key, job_name);
  if (!created) co_return error_reply(created.error());
  // Stored only after success, so a failed creation leaves no entry and a repeated request tries
  // again, while a repeat after success gets the same id from the cache.
  services.cache.insert_prepared(key, *created);
  log::info(kLogTarget, "cron: prepared cloud session (eager)",
            {{"session_key", key}, {"session_id", *created}});
  co_return session_reply(*created);
}

}  // namespace keshd::daemon::server::command_executor
