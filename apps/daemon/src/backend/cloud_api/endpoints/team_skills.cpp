// The team's shared skills and the public skill marketplace. Every request
// goes through the pipeline unchanged: no idempotency key, nothing logged,
// and every failure (a 404 included) reaches the caller as it came.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/cloud_api/answers/team_config.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/records/marketplace.hpp"
#include "backend/records/team.hpp"
#include "quorval/records/describe.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {
namespace {

// The install record: the version this device installed, always written.
struct InstallBody {
  // A plain integer and not an optional, so a version of 0 is written like any other.
  std::int64_t version = 0;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("version", &InstallBody::version));
  }
};

// "/v1/teams/{team}/skills/{slug}", both escaped.
std::string skill_path(std::string_view team_id, std::string_view slug) {
  return "/v1/teams/" + percent_encode(team_id) + "/skills/" + percent_encode(slug);
}

// teamId first, then q, category and cursor when they hold text, then limit
// when given (0 included).
std::string marketplace_query(std::string_view team_id, const records::MarketplaceSearch& search) {
  // The team id always opens the query, which is why the later parts can start with "&"
  // unconditionally. Team t1 with q "pdf", no category, an empty cursor and limit 0 gives
  // "teamId=t1&q=pdf&limit=0".
  std::string query = "teamId=" + percent_encode(team_id);
  // The value is escaped but the key is not, so keys must be literals that need no escaping.
  auto add_text = [&query](std::string_view key, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    query += '&';
    query += key;
    query += '=';
    query += percent_encode(*value);
  };
  add_text("q", search.q);
  add_text("category", search.category);
  add_text("cursor", search.cursor);
  // Tests whether a limit was given, not whether it is nonzero. No range is applied here, unlike
  // in list_actor_session_ids.
  if (search.limit) query += "&limit=" + std::to_string(*search.limit);
  return query;
}

}  // namespace

Pending<std::vector<records::TeamSkillRow>> CloudApiBackend::team_skills(std::string_view team_id) {
  auto answer = co_await get<team_skills::Resp>("/v1/teams/" + percent_encode(team_id) + "/skills");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Moves the rows out of the answer. A team without skills gives an empty list, while a 404 stays
  // an error.
  co_return std::move(answer->items);
}

Pending<records::TeamSkillDownload> CloudApiBackend::team_skill_download(std::string_view team_id,
                                                                         std::string_view slug,
                                                                         std::int64_t version) {
  // The version is part of the path: team t1, slug s1 and version 3 give
  // "/v1/teams/t1/skills/s1/versions/3/download".
  co_return co_await get<records::TeamSkillDownload>(skill_path(team_id, slug) + "/versions/" +
                                                     std::to_string(version) + "/download");
}

Pending<JsonValue> CloudApiBackend::marketplace_skills(std::string_view team_id,
                                                       const records::MarketplaceSearch& search) {
  // The answer is handed on as plain JSON, so nothing here checks its fields. A caller that relies
  // on one has to check it itself.
  co_return co_await get<JsonValue>("/v1/marketplace/skills?" + marketplace_query(team_id, search));
}

Pending<JsonValue> CloudApiBackend::adopt_marketplace_skill(std::string_view team_id, JsonValue request) {
  // The request is a by-value parameter, so it lives in the coroutine's frame during the wait. It
  // is sent as given, with no check of its fields.
  co_return co_await post<JsonValue>("/v1/teams/" + percent_encode(team_id) + "/skills/adopt", request,
                                     std::nullopt);
}

Pending<void> CloudApiBackend::record_team_skill_install(std::string_view team_id, std::string_view slug,
                                                         std::int64_t version) {
  const InstallBody body{.version = version};
  // The version travels in the body while the path names team and slug. The path is the one
  // remove_team_skill_install deletes, so both must change together.
  co_return co_await put_no_content(skill_path(team_id, slug) + "/install", body);
}

Pending<void> CloudApiBackend::remove_team_skill_install(std::string_view team_id, std::string_view slug) {
  // Takes no version: the removal applies to the team's skill whichever version was recorded.
  co_return co_await delete_no_content(skill_path(team_id, slug) + "/install");
}

}  // namespace keshd::backend::cloud_api
