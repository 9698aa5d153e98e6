#pragma once

// The session bindings store, runtimes.toml in the active team's state
// directory: which agent session continues which collaboration session in
// which workspace with which agent type, the permission mode chosen for each
// session, and the device's default permission mode. Its owner (the daemon
// server) keeps one instance, changes it in memory and saves the whole file
// after each change. Files in the older [[sessions]] layout are converted
// while they load.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error_fwd.hpp"
#include "core/layout.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::config::session_store {

// (cloud session id, workspace id, agent type): no two bindings of a store
// share one after a load or an upsert.
using CompositeKey = std::tuple<std::string, std::string, std::int32_t>;

struct SessionBinding {
  std::string cloud_session_id;
  std::string workspace_id;
  std::int32_t agent_type = 0;  // the numeric value of kesh.AgentType
  std::string acp_session_id;

  static SessionBinding make(std::string cloud_session_id, std::string workspace_id, std::int32_t agent_type,
                             std::string acp_session_id);
  CompositeKey composite_key() const;

  bool operator==(const SessionBinding&) const = default;

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = SessionBinding;
    return r::record("SessionBinding",
                     r::field("cloud_session_id", &R::cloud_session_id)
                         .alias("session_id")
                         .alias("collab_session_id")
                         .or_default(),
                     r::field("workspace_id", &R::workspace_id), r::field("agent_type", &R::agent_type),
                     r::field("acp_session_id", &R::acp_session_id));
  }
};

class SessionStore {
 public:
  // runtimes.toml in the active team's state directory.
  static std::filesystem::path default_path(const Layout& layout);

  // The store in the file; the empty store when there is no file. Never
  // writes, never moves a bad file aside.
  static std::expected<SessionStore, KeshError> load(const std::filesystem::path& path);
  // Writes the whole store through the atomic file writer.
  std::expected<void, KeshError> save(const std::filesystem::path& path) const;

  const std::vector<SessionBinding>& bindings() const { return bindings_; }
  const std::map<std::string, std::string>& permission_modes() const { return permission_modes_; }

  const SessionBinding* lookup(std::string_view cloud_session_id, std::string_view workspace_id,
                               std::int32_t agent_type) const;
  // Replaces the binding with the same composite key where it stands, or appends.
  void upsert(SessionBinding binding);
  // Removes the binding with exactly this key; whether there was one.
  bool remove(std::string_view cloud_session_id, std::string_view workspace_id, std::int32_t agent_type);
  // Removes every binding of the session; how many there were.
  std::size_t remove_session(std::string_view cloud_session_id);

  std::optional<std::string> permission_mode(std::string_view session_key) const;
  // Trims the word; a blank word removes the entry; an empty key does nothing.
  void set_permission_mode(std::string_view session_key, std::string_view mode);
  // The stored default, trimmed; none when unset or blank.
  std::optional<std::string> default_permission_mode() const;
  // Trims the word; a blank word leaves the default as it was.
  void set_default_permission_mode(std::string_view mode);

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = SessionStore;
    return r::record(
        "SessionStore", r::field("bindings", &R::bindings_).alias("sessions").or_default(),
        r::field("permission_modes", &R::permission_modes_).or_default().skip_if_empty(),
        r::field("default_permission_mode", &R::default_permission_mode_).or_default().skip_if_none());
  }

 private:
  std::vector<SessionBinding> bindings_;
  std::map<std::string, std::string> permission_modes_;  // written only when not empty
  std::optional<std::string> default_permission_mode_;
};

}  // namespace keshd::config::session_store
