// Pending permission requests of the PermissionManager.

#include "daemon/collab/permission_manager.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace keshd::daemon::collab {
namespace {

// A `now` before the registration counts as age zero, not as a negative age. The limit is
// inclusive: registered at 10 s with a limit of 5 s, a request is reached at 15 s.
bool reached(Instant registered_at, Instant now, Duration limit) {
  const Duration age = now > registered_at ? now - registered_at : Duration::zero();
  return age >= limit;
}

// Requests with equal times keep the order in which they were gathered.
void sort_oldest_first(std::vector<PendingRequest>& items) {
  std::ranges::stable_sort(items, {}, &PendingRequest::registered_at);
}

}  // namespace

void PermissionManager::forget_in_session(const std::string& session_id, const std::string& id) {
  auto found = requests_by_session_.find(session_id);
  if (found == requests_by_session_.end()) return;
  found->second.erase(id);
  // The last id takes the session's entry with it, so sessions without requests do not pile up in
  // the map.
  if (found->second.empty()) requests_by_session_.erase(found);
}

void PermissionManager::register_pending_request(const kesh::AcpPermissionRequest& request,
                                                 std::string_view agent_id, std::string_view session_id,
                                                 Instant now) {
  // Ids are stored trimmed, and lookups must use the same form to find them. If either is empty
  // after trimming, nothing is registered.
  const std::string id(text::trim(request.request_id));
  const std::string session(text::trim(session_id));
  if (id.empty() || session.empty()) return;
  // A request registered again under another session leaves the old one,
  // so that session does not count it as pending any more.
  if (auto earlier = requests_.find(id); earlier != requests_.end() && earlier->second.session_id != session)
    forget_in_session(earlier->second.session_id, id);
  open_requests_.insert(id);
  requests_by_session_[session].insert(id);
  // Registering an id again replaces the stored request, restarts its age and clears `noticed`, so
  // its notice can fall due a second time.
  requests_.insert_or_assign(id, PendingRequest{.agent_id = std::string(agent_id),
                                                .session_id = session,
                                                .request = request,
                                                .registered_at = now,
                                                .noticed = false});
  changed_ = true;
}

bool PermissionManager::try_resolve_permission(std::string_view id_text) {
  const std::string id(text::trim(id_text));
  if (id.empty()) return false;
  if (requests_.erase(id) > 0) changed_ = true;
  open_requests_.erase(id);
  // Goes through every session instead of relying on the stored request, so the id is removed even
  // when requests_ has no entry for it. erase returns the next iterator, which keeps the loop
  // valid.
  for (auto it = requests_by_session_.begin(); it != requests_by_session_.end();) {
    it->second.erase(id);
    it = it->second.empty() ? requests_by_session_.erase(it) : std::next(it);
  }
  // The answer comes from settled_requests_ alone: the first call for an id gives true, even if it
  // was never registered, and later calls give false until release_claim.
  return settled_requests_.insert(id).second;
}

// Lets the id be claimed again. The request that try_resolve_permission removed is not brought
// back.
void PermissionManager::release_claim(std::string_view id) {
  settled_requests_.erase(std::string(text::trim(id)));
}

std::vector<std::string> PermissionManager::take_pending_for_session(std::string_view session_id) {
  const std::string session(text::trim(session_id));
  if (session.empty()) return {};
  // The session's questions are dropped before the look at its requests, so they go even when it
  // has no request.
  if (std::erase_if(questions_, [&](const auto& entry) { return entry.second.session_id == session; }) > 0)
    changed_ = true;
  std::vector<std::string> taken;
  auto found = requests_by_session_.find(session);
  if (found == requests_by_session_.end()) return taken;
  // The set is moved out first because erasing the map entry would destroy it.
  const std::unordered_set<std::string> ids = std::move(found->second);
  requests_by_session_.erase(found);
  for (const std::string& id : ids) {
    if (requests_.erase(id) > 0) changed_ = true;
    // Only ids that were still open are handed over, in no set order. They are not marked as
    // settled here, so taking an id does not use up its claim in try_resolve_permission.
    if (open_requests_.erase(id) > 0) taken.push_back(id);
  }
  return taken;
}

// The session id is compared as given with the trimmed one in the record, so the caller must pass
// it without surrounding blanks.
std::vector<kesh::AcpPermissionRequest> PermissionManager::pending_requests_for_session(
    std::string_view session_id) const {
  std::vector<PendingRequest> hits;
  for (const auto& [id, pending] : requests_)
    if (open_requests_.contains(id) && pending.session_id == session_id) hits.push_back(pending);
  sort_oldest_first(hits);
  std::vector<kesh::AcpPermissionRequest> out;
  out.reserve(hits.size());
  for (PendingRequest& hit : hits)
    out.push_back(std::move(hit.request));
  return out;
}

bool PermissionManager::session_has_pending(std::string_view session_id) const {
  const std::string session(text::trim(session_id));
  if (session.empty()) return false;
  auto found = requests_by_session_.find(session);
  return found != requests_by_session_.end() && !found->second.empty();
}

std::optional<std::string> PermissionManager::session_of_request(std::string_view id_text) const {
  const std::string id(text::trim(id_text));
  auto found = requests_.find(id);
  // A stored request counts only while its id is also open, the same test the lists of pending and
  // due requests use.
  if (found == requests_.end() || !open_requests_.contains(id)) return std::nullopt;
  return found->second.session_id;
}

std::vector<PendingRequest> PermissionManager::take_due_notices(Instant now, Duration delay) {
  std::vector<PendingRequest> due;
  for (auto& [id, pending] : requests_) {
    if (pending.noticed || !open_requests_.contains(id) || !reached(pending.registered_at, now, delay))
      continue;
    // Marked before the copy is made, so each registration is given out once and the returned copy
    // already has `noticed` set.
    pending.noticed = true;
    due.push_back(pending);
  }
  sort_oldest_first(due);
  return due;
}

// Changes nothing and ignores `noticed`, so a request past the limit is returned on each call
// until it is resolved, taken or registered anew.
std::vector<PendingRequest> PermissionManager::due_timeouts(Instant now, Duration limit) const {
  std::vector<PendingRequest> due;
  for (const auto& [id, pending] : requests_)
    if (open_requests_.contains(id) && reached(pending.registered_at, now, limit)) due.push_back(pending);
  sort_oldest_first(due);
  return due;
}

}  // namespace keshd::daemon::collab
