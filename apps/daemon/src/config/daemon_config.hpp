#pragma once

// DaemonConfig: the typed daemon.toml in the daemon home (who this daemon
// is, its broker, its active team, HTTP, log, update and agent host
// settings), with the team-level channel and team share settings that the
// active team's team.toml fills in after loading.
//
// Reading skips keys that no record lists, at every level; a typed save
// writes the whole record back, so unknown keys, legacy key names and
// comments are dropped. `device` and `team_id` are read as the legacy names
// of `actor` and `active_team`; giving both names of one key is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/channels_config.hpp"
#include "config/http_config.hpp"
#include "core/error_fwd.hpp"
#include "core/layout.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::config {

// The `actor` table (legacy name `device`).
struct ActorConfig {
  std::string id;    // kept by older files; read, never written
  std::string name;  // "keshd (unclaimed)" until the daemon is claimed

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ActorConfig;
    return rec::record("ActorConfig", rec::field("id", &R::id).or_default().read_only(),
                       rec::field("name", &R::name));
  }
  bool operator==(const ActorConfig&) const = default;
};

// The `mqtt` table. broker_url keeps the last broker the cloud handed out.
struct MqttConfig {
  std::string broker_url;
  std::optional<std::string> username;
  std::optional<std::string> password;  // a secret: listings never show it

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = MqttConfig;
    return rec::record("MqttConfig", rec::field("broker_url", &R::broker_url),
                       rec::field("username", &R::username).or_default().skip_if_none(),
                       rec::field("password", &R::password).or_default().skip_if_none());
  }
  bool operator==(const MqttConfig&) const = default;
};

// The `agents.pi` table: developer overrides of the coding agent's hosts.
// Values are kept as written; their users trim them (all but session_host).
struct PiAgentConfig {
  std::optional<std::string> node;
  std::optional<std::string> package_root;
  std::optional<std::string> binary;  // no longer used; start warns when set
  std::optional<std::string> session_host;
  std::optional<std::string> sandbox;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = PiAgentConfig;
    return rec::record("PiAgentConfig", rec::field("node", &R::node).or_default().skip_if_none(),
                       rec::field("package_root", &R::package_root).or_default().skip_if_none(),
                       rec::field("binary", &R::binary).or_default().skip_if_none(),
                       rec::field("session_host", &R::session_host).or_default().skip_if_none(),
                       rec::field("sandbox", &R::sandbox).or_default().skip_if_none());
  }
  bool operator==(const PiAgentConfig&) const = default;
};

// The `agents` table.
struct AgentsConfig {
  std::optional<PiAgentConfig> pi;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = AgentsConfig;
    return rec::record("AgentsConfig", rec::field("pi", &R::pi).or_default().skip_if_none());
  }
  bool operator==(const AgentsConfig&) const = default;
};

// The `log` table; the log set-up applies the defaults and bounds.
struct LogConfig {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint32_t> keep;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = LogConfig;
    return rec::record("LogConfig", rec::field("max_bytes", &R::max_bytes).or_default().skip_if_none(),
                       rec::field("keep", &R::keep).or_default().skip_if_none());
  }
  bool operator==(const LogConfig&) const = default;
};

// The `update` table of background self-update.
struct UpdateConfig {
  std::optional<bool> automatic;  // the key `auto`; unset counts as true
  std::optional<std::uint64_t> check_interval_minutes;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = UpdateConfig;
    return rec::record(
        "UpdateConfig", rec::field("auto", &R::automatic).or_default().skip_if_none(),
        rec::field("check_interval_minutes", &R::check_interval_minutes).or_default().skip_if_none());
  }
  bool operator==(const UpdateConfig&) const = default;
};

// The `team_share` table of team.toml (never of daemon.toml).
struct TeamShareConfig {
  bool auto_sync = true;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = TeamShareConfig;
    return rec::record("TeamShareConfig", rec::field("auto_sync", &R::auto_sync).or_default());
  }
  bool operator==(const TeamShareConfig&) const = default;
};

struct DaemonConfig {
  ActorConfig actor;
  MqttConfig mqtt;
  AgentsConfig agents;
  std::optional<std::string> active_team;
  std::optional<std::uint64_t> idle_runtime_timeout_secs;
  std::optional<std::uint64_t> max_attachments;
  std::optional<HttpConfig> http;
  std::optional<LogConfig> log;
  std::optional<std::string> locale;
  std::optional<std::string> app_scheme;
  std::optional<UpdateConfig> update;
  // Filled from the active team's team.toml; never read from or written to
  // daemon.toml.
  ChannelsConfig channels;
  TeamShareConfig team_share;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = DaemonConfig;
    return rec::record(
        "DaemonConfig", rec::field("actor", &R::actor).alias("device"), rec::field("mqtt", &R::mqtt),
        rec::field("agents", &R::agents).or_default(),
        rec::field("active_team", &R::active_team).alias("team_id").or_default().skip_if_none(),
        rec::field("idle_runtime_timeout_secs", &R::idle_runtime_timeout_secs).or_default().skip_if_none(),
        rec::field("max_attachments", &R::max_attachments).or_default().skip_if_none(),
        rec::field("http", &R::http).or_default().skip_if_none(),
        rec::field("log", &R::log).or_default().skip_if_none(),
        rec::field("locale", &R::locale).or_default().skip_if_none(),
        rec::field("app_scheme", &R::app_scheme).or_default().skip_if_none(),
        rec::field("update", &R::update).or_default().skip_if_none());
  }
  bool operator==(const DaemonConfig&) const = default;

  // A full, independent copy; nothing is shared with this record.
  DaemonConfig clone() const { return *this; }

  // ---- the file --------------------------------------------------------------

  // Reads the file: Config "read {path}: {error}" when it cannot be read (a
  // missing file included), Config "parse {path}: {error}" when it does not
  // read as a DaemonConfig. channels and team_share stay at their defaults.
  static std::expected<DaemonConfig, KeshError> load(const std::filesystem::path& path);

  // When the file is missing, saves and returns a fresh bootstrap() record;
  // otherwise load(). A file that exists but fails to load is left as it is.
  static std::expected<DaemonConfig, KeshError> load_or_bootstrap(const std::filesystem::path& path);

  // The fresh, unclaimed configuration with a new random actor id (kept in
  // memory only) and the full default `http` table.
  static DaemonConfig bootstrap();

  // Writes the record as pretty TOML, replacing the file in one step and
  // leaving it owner-only (0600); missing parent directories are created.
  std::expected<void, KeshError> save(const std::filesystem::path& path) const;

  // `team_share.auto_sync` of the active team's team.toml, read afresh; true
  // whenever the file or the key cannot be read.
  static bool team_share_auto_sync_enabled_from_disk(const Layout& layout);
};

// The pretty TOML text that save() writes, or the writer's refusal.
std::expected<std::string, std::string> to_toml_text(const DaemonConfig& config);

// Reads a whole daemon.toml text; the error is the TOML reader's message,
// which places the failure in the text. A value refused at a credential key
// (is_secret_key) is named by its kind only, never shown.
std::expected<DaemonConfig, std::string> from_toml_text(std::string_view text);

}  // namespace keshd::config
