#pragma once

// The memory of permission modes in the session store (runtimes.toml): the
// mode chosen for each collaboration session and the device-wide default,
// stored as "default" (ask) or "full_access", so that a runtime started or
// resumed later runs under the same policy; and the recording of a session
// binding in the same file.
//
// The operations read and change the server's one store in place and save
// the whole file after a change; they take no lock (the caller owns the
// store) and never fail towards the caller. A failed save of a mode is
// logged as a warning and the store in memory keeps the new word; a failed
// save of a binding is dropped silently.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "config/session_store.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "runtime/models/permission_policy.hpp"

namespace keshd::daemon::server::runtime_lifecycle {

using runtime::models::PermissionPolicy;

class PermissionModeMemory {
 public:
  // `store` must outlive this value; `path` is where the store is saved.
  PermissionModeMemory(config::session_store::SessionStore& store, std::filesystem::path path)
      : store_(store), path_(std::move(path)) {}

  // The policy of a start: a non-blank requested word first, then the
  // session's stored word (both read with `full_access_default` as the
  // fallback), then full access when the session defaults to it, then the
  // device default (read with ask as the fallback), else ask.
  PermissionPolicy permission_for_session_start(std::string_view session_id, bool full_access_default,
                                                std::string_view requested) const;

  // Stores the policy's word for the session (an empty id does nothing) and
  // saves, unless that exact word is stored already.
  void remember_permission_mode(std::string_view session_id, PermissionPolicy policy);

  // Stores the word of the policy a non-blank value names (an unknown word
  // counts as ask) as the device default and saves, unless it is stored already.
  void note_device_permission_default(std::string_view value);

  // Replaces or adds the binding with the same (session, workspace, agent
  // type) key and saves.
  void upsert_session_binding(std::string session_id, std::string workspace_id, kesh::AgentType agent_type,
                              std::string acp_session_id);

 private:
  config::session_store::SessionStore& store_;
  std::filesystem::path path_;
};

}  // namespace keshd::daemon::server::runtime_lifecycle
