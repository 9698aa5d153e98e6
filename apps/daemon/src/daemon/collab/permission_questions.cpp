// Pending agent questions of the PermissionManager. Payloads are JSON
// objects; one that does not parse or names no usable id is ignored.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "daemon/collab/permission_manager.hpp"

namespace keshd::daemon::collab {
namespace {

using Json = nlohmann::json;

// The payload as one JSON object, or none.
std::optional<Json> parse_object(std::string_view payload) {
  Json parsed = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The text member `key`; none when it is absent, and an empty text when it
// is present but not a text.
std::optional<std::string> text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (!found->is_string()) return std::string();
  return found->get<std::string>();
}

bool reached(Instant registered_at, Instant now, Duration limit) {
  const Duration age = now > registered_at ? now - registered_at : Duration::zero();
  return age >= limit;
}

std::vector<const PendingQuestionEntry*> oldest_first(std::vector<const PendingQuestionEntry*> items) {
  std::ranges::stable_sort(items, {}, &PendingQuestionEntry::registered_at);
  return items;
}

}  // namespace

void PermissionManager::register_question(std::string_view agent_id, std::string_view session_id,
                                          std::string_view payload_json, Instant now) {
  const std::string session(text::trim(session_id));
  std::string payload = text::lossy_utf8(payload_json);
  const std::optional<Json> parsed = parse_object(payload);
  if (!parsed) return;
  auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string()) return;
  std::string request_id = id->get<std::string>();
  if (request_id.empty() || session.empty()) return;
  questions_.insert_or_assign(request_id, PendingQuestionEntry{.agent_id = std::string(agent_id),
                                                               .session_id = session,
                                                               .request_id = request_id,
                                                               .payload_json = std::move(payload),
                                                               .registered_at = now});
  changed_ = true;
}

void PermissionManager::settle_question(std::string_view payload_json) {
  std::string id;
  if (const std::optional<Json> parsed = parse_object(text::lossy_utf8(payload_json))) {
    // A present `id` decides, even when it is not a text.
    std::optional<std::string> member = text_member(*parsed, "id");
    if (!member) member = text_member(*parsed, "requestID");
    id = member.value_or(std::string());
  }
  remove_question(id);
}

void PermissionManager::remove_question(std::string_view id_text) {
  const std::string id(text::trim(id_text));
  if (id.empty()) return;
  bool removed = questions_.erase(id) > 0;
  // Question ids are stored as the payload gives them: one with blanks
  // around it is removed under that id too, or it would never go away.
  if (id.size() != id_text.size()) removed = questions_.erase(std::string(id_text)) > 0 || removed;
  if (removed) changed_ = true;
}

void PermissionManager::drop_questions_for_agent(std::string_view agent_id) {
  if (std::erase_if(questions_, [&](const auto& entry) { return entry.second.agent_id == agent_id; }) > 0)
    changed_ = true;
}

std::vector<kesh::PendingQuestion> PermissionManager::pending_questions_for_session(
    std::string_view session_id) const {
  std::vector<const PendingQuestionEntry*> hits;
  for (const auto& [id, entry] : questions_)
    if (entry.session_id == session_id) hits.push_back(&entry);
  std::vector<kesh::PendingQuestion> out;
  for (const PendingQuestionEntry* entry : oldest_first(std::move(hits)))
    out.push_back(
        kesh::PendingQuestion{.request_id = entry->request_id, .payload_json = entry->payload_json});
  return out;
}

bool PermissionManager::session_has_pending_question(std::string_view session_id) const {
  const std::string_view session = text::trim(session_id);
  if (session.empty()) return false;
  return std::ranges::any_of(questions_,
                             [&](const auto& entry) { return entry.second.session_id == session; });
}

std::vector<DueQuestion> PermissionManager::due_question_timeouts(Instant now, Duration limit) const {
  std::vector<const PendingQuestionEntry*> hits;
  for (const auto& [id, entry] : questions_)
    if (reached(entry.registered_at, now, limit)) hits.push_back(&entry);
  std::vector<DueQuestion> out;
  for (const PendingQuestionEntry* entry : oldest_first(std::move(hits)))
    out.push_back(DueQuestion{
        .request_id = entry->request_id, .agent_id = entry->agent_id, .session_id = entry->session_id});
  return out;
}

}  // namespace keshd::daemon::collab
