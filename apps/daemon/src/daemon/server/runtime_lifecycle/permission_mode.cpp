/*
 * Picks the permission policy a session starts with and records the words that later picks read.
 * remember_permission_mode writes the session's word and note_device_permission_default the
 * device's, and permission_for_session_start reads both back from the shared store_. Policies are
 * kept as wire words and parsed on the way out. Each change is saved to path_ at once, and nothing
 * is rolled back when a save fails.
 */
#include "daemon/server/runtime_lifecycle/permission_mode.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::runtime_lifecycle";

using runtime::models::permission_policy_from_wire;
using runtime::models::wire_word;

}  // namespace

// The order is a nonblank request, the session's stored word, full_access_default, the device
// default, then Default. With a blank request, a stored word wins even if full_access_default is
// true; the flag then only supplies the fallback handed to the parser.
PermissionPolicy PermissionModeMemory::permission_for_session_start(std::string_view session_id,
                                                                    bool full_access_default,
                                                                    std::string_view requested) const {
  const PermissionPolicy fallback =
      full_access_default ? PermissionPolicy::FullAccess : PermissionPolicy::Default;
  if (!text::is_blank(requested)) return permission_policy_from_wire(text::trim(requested), fallback);
  if (const std::optional<std::string> stored = store_.permission_mode(session_id))
    return permission_policy_from_wire(*stored, fallback);
  if (full_access_default) return PermissionPolicy::FullAccess;
  if (const std::optional<std::string> device = store_.default_permission_mode())
    return permission_policy_from_wire(*device, PermissionPolicy::Default);
  return PermissionPolicy::Default;
}

void PermissionModeMemory::remember_permission_mode(std::string_view session_id, PermissionPolicy policy) {
  if (session_id.empty()) return;
  const std::string_view word = wire_word(policy);
  // An unset optional never equals a word, so a session's first choice is written, while an
  // unchanged one costs no disk write.
  if (store_.permission_mode(session_id) == word) return;
  store_.set_permission_mode(session_id, word);
  if (auto saved = store_.save(path_); !saved)
    log::warn(kLogTarget, "failed to persist session permission mode",
              {{"session_id", std::string(session_id)}, {"error", saved.error().message()}});
}

// A blank value leaves the current default alone. Anything else is parsed and turned back into a
// wire word, so the raw text is not what gets stored.
void PermissionModeMemory::note_device_permission_default(std::string_view value) {
  if (text::is_blank(value)) return;
  const std::string_view word =
      wire_word(permission_policy_from_wire(text::trim(value), PermissionPolicy::Default));
  if (store_.default_permission_mode() == word) return;
  store_.set_default_permission_mode(word);
  if (auto saved = store_.save(path_); !saved)
    log::warn(kLogTarget, "failed to persist device permission default",
              {{"error", saved.error().message()}});
}

void PermissionModeMemory::upsert_session_binding(std::string session_id, std::string workspace_id,
                                                  kesh::AgentType agent_type, std::string acp_session_id) {
  store_.upsert(config::session_store::SessionBinding::make(std::move(session_id), std::move(workspace_id),
                                                            static_cast<std::int32_t>(agent_type),
                                                            std::move(acp_session_id)));
  // Dropped on purpose: the binding stays in memory and the next save writes it.
  (void)store_.save(path_);
}

}  // namespace keshd::daemon::server::runtime_lifecycle
