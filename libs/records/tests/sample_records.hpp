/*
 * Declares plain records and enumerations, each paired with a constexpr description that ties JSON
 * keys to members. Reading and writing are driven by that description: a record supplies it as a
 * static describe(), an enumeration as a free describe() taking a Tag of its type. The order of
 * the field() calls is the order of the written members, the index of each value in the positional
 * array form, and the order in which missing keys are looked for. A field marked or_default()
 * keeps the value of a fresh record when its key is absent, so member initializers are part of the
 * format. Error texts quote the names, field counts and integer types declared here, so changing
 * one changes the messages the tests expect.
 */
#pragma once

// Records shaped like the ones the system declares, used as fixtures by the
// tests of this library.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorval/records/json_value.hpp"
#include "quorval/records/records.hpp"

namespace quorval::records::samples {

namespace rec = quorval::records;

// Only `enabled` is required. The five fields are what "expected struct DiscordChannel with 5
// elements" counts.
struct DiscordChannel {
  // The false is what a record built in C++ starts with. Reading does not fall back on it, because
  // the field has no or_default().
  bool enabled = false;
  std::string bot_token;
  std::optional<std::string> default_username;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  // Static, so the description is available before a record exists. The name passed to record() is
  // the one quoted in errors, and it is separate from the C++ type name.
  static constexpr auto describe() {
    using R = DiscordChannel;
    // bot_token has a default but no skip rule: it may be absent when read, yet is written even
    // when empty. The three optionals after it are left out when none.
    return rec::record("DiscordChannel", rec::field("enabled", &R::enabled),
                       rec::field("bot_token", &R::bot_token).or_default(),
                       rec::field("default_username", &R::default_username).or_default().skip_if_none(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  // Compares member by member, which lets a test check a whole record at once and notice a field
  // that was not carried over.
  bool operator==(const DiscordChannel&) const = default;
};

// Like DiscordChannel but without default_username, which makes four fields. `{"enabled": true}`
// is the shortest object it accepts, so tests about syntax and nesting use it where the record
// itself should not get in the way.
struct KookChannel {
  bool enabled = false;
  std::string bot_token;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    using R = KookChannel;
    // In the array form workspace_id is index 2 and model index 3; putting a field between them
    // would shift what such arrays mean.
    return rec::record("KookChannel", rec::field("enabled", &R::enabled),
                       rec::field("bot_token", &R::bot_token).or_default(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const KookChannel&) const = default;
};

// Two required fields in a row show the order of checking: `{}` reports `enabled`, and
// `{"enabled": true}` reports `app_id`.
struct FeishuChannel {
  bool enabled = false;
  std::string app_id;
  // Unlike app_id it may be absent, and then reads as an empty string.
  std::string app_secret;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    using R = FeishuChannel;
    // `[true]` fills index 0 and then stops at the required app_id, hence "invalid length 1".
    return rec::record("FeishuChannel", rec::field("enabled", &R::enabled), rec::field("app_id", &R::app_id),
                       rec::field("app_secret", &R::app_secret).or_default(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const FeishuChannel&) const = default;
};

// Has the same pattern of required and defaulted fields as FeishuChannel under other keys, so
// equal mistakes must give messages that differ only in the names.
struct WeChatChannel {
  bool enabled = false;
  std::string ilink_account;
  std::string ilink_token;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    using R = WeChatChannel;
    // ilink_account has no default, so an object holding just `enabled` is refused even when the
    // value is false.
    return rec::record("WeChatChannel", rec::field("enabled", &R::enabled),
                       rec::field("ilink_account", &R::ilink_account),
                       rec::field("ilink_token", &R::ilink_token).or_default(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const WeChatChannel&) const = default;
};

// One element of WeComChannel::bots, and also read on its own. Here it is the second field,
// bot_id, that is required and not the first.
struct WeComBot {
  // True, unlike in the channels, and the field is defaulted. `{"bot_id": "b"}` therefore gives an
  // enabled bot; changing this initializer would change how such texts read.
  bool enabled = true;
  std::string bot_id;
  std::string secret;
  std::optional<std::string> encoding_aes_key;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> system_prompt;
  std::optional<std::string> api_key;
  std::optional<std::string> bot_name;
  std::optional<std::string> model;

  static constexpr auto describe() {
    using R = WeComBot;
    // Although `enabled` may be left out of an object, it still takes index 0 of an array.
    // `[true]` therefore supplies no bot_id and fails with length 1 of 10.
    return rec::record("WeComBot", rec::field("enabled", &R::enabled).or_default(),
                       rec::field("bot_id", &R::bot_id), rec::field("secret", &R::secret).or_default(),
                       rec::field("encoding_aes_key", &R::encoding_aes_key).or_default().skip_if_none(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("agent_type", &R::agent_type).or_default().skip_if_none(),
                       rec::field("system_prompt", &R::system_prompt).or_default().skip_if_none(),
                       rec::field("api_key", &R::api_key).or_default().skip_if_none(),
                       rec::field("bot_name", &R::bot_name).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  // Also used when WeComChannel compares its list of bots.
  bool operator==(const WeComBot&) const = default;
};

// Shows defaults that are not zero and a nested list of records.
struct WeComChannel {
  bool enabled = false;
  // Defaulted here, whereas the field of the same name in WeComBot is required.
  std::string bot_id;
  std::string secret;
  std::optional<std::string> encoding_aes_key;
  // An absent key gives an empty list, but null is refused with "expected a sequence". The list
  // has no skip rule, so an empty one is written as `[]`.
  std::vector<WeComBot> bots;
  // Used when the key is absent. Being unsigned, the member refuses -1 with an error that names
  // u64.
  std::uint64_t stream_max_secs = 240;
  std::uint64_t progress_frame_gap_secs = 10;
  // The integer type sets the accepted range: 4294967296 is one more than 32 bits hold and is
  // refused naming u32.
  std::uint32_t final_max_retries = 3;

  static constexpr auto describe() {
    using R = WeComChannel;
    // Everything after `enabled` is defaulted, so the three numbers can each be set alone while
    // the others keep their initializers.
    return rec::record("WeComChannel", rec::field("enabled", &R::enabled),
                       rec::field("bot_id", &R::bot_id).or_default(),
                       rec::field("secret", &R::secret).or_default(),
                       rec::field("encoding_aes_key", &R::encoding_aes_key).or_default().skip_if_none(),
                       rec::field("bots", &R::bots).or_default(),
                       rec::field("stream_max_secs", &R::stream_max_secs).or_default(),
                       rec::field("progress_frame_gap_secs", &R::progress_frame_gap_secs).or_default(),
                       rec::field("final_max_retries", &R::final_max_retries).or_default());
  }
  bool operator==(const WeComChannel&) const = default;
};

// Mixes required and defaulted fields, with the two passwords as gaps in the run of required ones.
// A text lacking both imap_port and smtp_host reports imap_port, because it is declared first.
struct EmailChannel {
  bool enabled = false;
  std::string imap_host;
  // The 16 bits bound the port at 65535, so 70000 is an invalid value. The 0 is just the starting
  // value, as the key is required.
  std::uint16_t imap_port = 0;
  std::string imap_user;
  std::string imap_pass;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::string smtp_user;
  std::string smtp_pass;
  // May be absent, which reads the same as an empty list.
  std::vector<std::string> allowed_senders;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    using R = EmailChannel;
    // imap_pass is index 4 and defaulted, smtp_host is index 5 and required. An array of four
    // values thus passes over the password and fails with "invalid length 5".
    return rec::record(
        "EmailChannel", rec::field("enabled", &R::enabled), rec::field("imap_host", &R::imap_host),
        rec::field("imap_port", &R::imap_port), rec::field("imap_user", &R::imap_user),
        rec::field("imap_pass", &R::imap_pass).or_default(), rec::field("smtp_host", &R::smtp_host),
        rec::field("smtp_port", &R::smtp_port), rec::field("smtp_user", &R::smtp_user),
        rec::field("smtp_pass", &R::smtp_pass).or_default(),
        rec::field("allowed_senders", &R::allowed_senders).or_default(),
        rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
        rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const EmailChannel&) const = default;
};

// Each channel is optional as a whole, but one that is present must meet its own rules: `{"kook":
// {}}` fails for want of `enabled`. The extra record around a channel takes one nesting level,
// leaving 125 for an unknown member inside it instead of 126.
struct ChannelsConfig {
  std::optional<std::string> model;
  std::optional<DiscordChannel> discord;
  std::optional<WeComChannel> wecom;
  std::optional<FeishuChannel> feishu;
  std::optional<KookChannel> kook;
  std::optional<WeChatChannel> wechat;
  std::optional<EmailChannel> email;

  static constexpr auto describe() {
    using R = ChannelsConfig;
    // A channel that is none is left out of the output and not written as null, so a fresh config
    // is written as `{}`.
    return rec::record("ChannelsConfig", rec::field("model", &R::model).or_default().skip_if_none(),
                       rec::field("discord", &R::discord).or_default().skip_if_none(),
                       rec::field("wecom", &R::wecom).or_default().skip_if_none(),
                       rec::field("feishu", &R::feishu).or_default().skip_if_none(),
                       rec::field("kook", &R::kook).or_default().skip_if_none(),
                       rec::field("wechat", &R::wechat).or_default().skip_if_none(),
                       rec::field("email", &R::email).or_default().skip_if_none());
  }
  bool operator==(const ChannelsConfig&) const = default;
};

// ---- daemon.toml -------------------------------------------------------------

struct ActorConfig {
  // Accepted when read but left out when written, so a record that is written and read again comes
  // back with an empty id.
  std::string id;
  std::string name;

  static constexpr auto describe() {
    using R = ActorConfig;
    // read_only() drops the key on writing whatever it holds; or_default() is what lets such an
    // output be read again without it.
    return rec::record("ActorConfig", rec::field("id", &R::id).or_default().read_only(),
                       rec::field("name", &R::name));
  }
  bool operator==(const ActorConfig&) const = default;
};

// Only broker_url has to be given.
struct MqttConfig {
  std::string broker_url;
  std::optional<std::string> username;
  std::optional<std::string> password;

  static constexpr auto describe() {
    using R = MqttConfig;
    // The two optionals have no or_default(). In an object an absent key still reads as none, but
    // in the array form their values must be there, if only as null.
    return rec::record("MqttConfig", rec::field("broker_url", &R::broker_url),
                       rec::field("username", &R::username).skip_if_none(),
                       rec::field("password", &R::password).skip_if_none());
  }
  bool operator==(const MqttConfig&) const = default;
};

// Both members may be absent, so an empty object is a valid value and differs from having no such
// record at all.
struct PiAgentConfig {
  std::optional<std::string> node;
  std::optional<std::string> package_root;

  static constexpr auto describe() {
    using R = PiAgentConfig;
    return rec::record("PiAgentConfig", rec::field("node", &R::node).or_default().skip_if_none(),
                       rec::field("package_root", &R::package_root).or_default().skip_if_none());
  }
  bool operator==(const PiAgentConfig&) const = default;
};

// Wraps a single optional record, which adds a level to the path: a wrong `node` would be found
// under `pi.node`.
struct AgentsConfig {
  std::optional<PiAgentConfig> pi;

  static constexpr auto describe() {
    using R = AgentsConfig;
    return rec::record("AgentsConfig", rec::field("pi", &R::pi).or_default().skip_if_none());
  }
  bool operator==(const AgentsConfig&) const = default;
};

// As the members are optional, a limit that is not set can be told from one set to 0.
struct LogConfig {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint32_t> keep;

  static constexpr auto describe() {
    using R = LogConfig;
    return rec::record("LogConfig", rec::field("max_bytes", &R::max_bytes).or_default().skip_if_none(),
                       rec::field("keep", &R::keep).or_default().skip_if_none());
  }
  bool operator==(const LogConfig&) const = default;
};

// Has defaults that are neither zero nor empty. They apply when the object is present but leaves
// keys out: `{"http": {}}` in the configuration yields these values, while leaving out `http`
// yields none.
struct HttpConfig {
  std::string bind = "0.0.0.0:0";
  // The initializer is what an absent key yields, so reading `{}` gives a list of two entries and
  // not an empty one.
  std::vector<std::string> allowed_origins = {"http://127.0.0.1:1420", "http://localhost:1420"};
  std::uint32_t max_sessions_per_token = 32;
  std::uint64_t max_body_bytes = 1048576;
  std::optional<std::string> port_file;
  std::vector<std::string> default_scopes = {"sessions:read", "sessions:write"};

  static constexpr auto describe() {
    using R = HttpConfig;
    // Five fields have no skip rule and are written even when they equal their defaults; port_file
    // alone is left out when none.
    return rec::record("HttpConfig", rec::field("bind", &R::bind).or_default(),
                       rec::field("allowed_origins", &R::allowed_origins).or_default(),
                       rec::field("max_sessions_per_token", &R::max_sessions_per_token).or_default(),
                       rec::field("max_body_bytes", &R::max_body_bytes).or_default(),
                       rec::field("port_file", &R::port_file).or_default().skip_if_none(),
                       rec::field("default_scopes", &R::default_scopes).or_default());
  }
  bool operator==(const HttpConfig&) const = default;
};

struct UpdateConfig {
  // Three states: true, false and not given. Its key is `auto`, which is a C++ keyword and cannot
  // name the member.
  std::optional<bool> automatic;
  std::optional<std::uint64_t> check_interval_minutes;

  static constexpr auto describe() {
    using R = UpdateConfig;
    // The key and the member name are independent, so errors and paths say `auto` and not
    // `automatic`.
    return rec::record(
        "UpdateConfig", rec::field("auto", &R::automatic).or_default().skip_if_none(),
        rec::field("check_interval_minutes", &R::check_interval_minutes).or_default().skip_if_none());
  }
  bool operator==(const UpdateConfig&) const = default;
};

// The outermost record, which nests most of those above. `actor` and `mqtt` are required;
// everything else may be absent.
struct DaemonConfig {
  ActorConfig actor;
  MqttConfig mqtt;
  // Not optional but defaulted, so an absent key gives an AgentsConfig whose `pi` is none.
  AgentsConfig agents;
  std::optional<std::string> active_team;
  std::optional<std::uint64_t> idle_runtime_timeout_secs;
  std::optional<std::uint64_t> max_attachments;
  // None when the key is absent; the defaults inside HttpConfig are not applied in that case.
  std::optional<HttpConfig> http;
  std::optional<LogConfig> log;
  std::optional<std::string> locale;
  std::optional<std::string> app_scheme;
  std::optional<UpdateConfig> update;

  static constexpr auto describe() {
    using R = DaemonConfig;
    // `device` and `team_id` are read as `actor` and `active_team`, and giving a field under both
    // of its keys counts as a duplicate. Of the optional fields, active_team alone is skipped when
    // none; in JSON the others are written as null.
    return rec::record(
        "DaemonConfig", rec::field("actor", &R::actor).alias("device"), rec::field("mqtt", &R::mqtt),
        rec::field("agents", &R::agents).or_default(),
        rec::field("active_team", &R::active_team).alias("team_id").or_default().skip_if_none(),
        rec::field("idle_runtime_timeout_secs", &R::idle_runtime_timeout_secs).or_default(),
        rec::field("max_attachments", &R::max_attachments).or_default(),
        rec::field("http", &R::http).or_default(), rec::field("log", &R::log).or_default(),
        rec::field("locale", &R::locale).or_default(), rec::field("app_scheme", &R::app_scheme).or_default(),
        rec::field("update", &R::update).or_default());
  }
  bool operator==(const DaemonConfig&) const = default;
};

// ---- runtimes.toml -------------------------------------------------------------

struct SessionBinding {
  // Can be filled through any of three keys. If none of them is present it stays empty and no
  // error is raised, unlike for the other three fields.
  std::string cloud_session_id;
  std::string workspace_id;
  // A plain number and not the AgentType enumeration, so values without an enumerator are accepted
  // too. Only the 32-bit range is checked, which refuses -3000000000.
  std::int32_t agent_type = 0;
  std::string acp_session_id;

  static constexpr auto describe() {
    using R = SessionBinding;
    // Both aliases lead to the same member and share its duplicate check. Output uses
    // cloud_session_id whichever key was read.
    return rec::record("SessionBinding",
                       rec::field("cloud_session_id", &R::cloud_session_id)
                           .alias("session_id")
                           .alias("collab_session_id")
                           .or_default(),
                       rec::field("workspace_id", &R::workspace_id), rec::field("agent_type", &R::agent_type),
                       rec::field("acp_session_id", &R::acp_session_id));
  }
  bool operator==(const SessionBinding&) const = default;
};

// Holds a list of records, a map and an optional, each with its own rule for being empty.
struct SessionStore {
  std::vector<SessionBinding> bindings;
  // Keeps its entries in the order they were read. A repeated key takes the later value in the
  // earlier place.
  rec::OrderedMap<std::string> permission_modes;
  std::optional<std::string> default_permission_mode;

  static constexpr auto describe() {
    using R = SessionStore;
    // When there is nothing to write, `bindings` becomes `[]`, `permission_modes` is left out and
    // `default_permission_mode` becomes null.
    return rec::record("SessionStore", rec::field("bindings", &R::bindings).alias("sessions").or_default(),
                       rec::field("permission_modes", &R::permission_modes).or_default().skip_if_empty(),
                       rec::field("default_permission_mode", &R::default_permission_mode).or_default());
  }
  bool operator==(const SessionStore&) const = default;
};

// ---- provider records ----------------------------------------------------------

struct ProviderModelConfig {
  // Required. When it is missing inside a list the path names the element, as in `models[0]`.
  std::string model_id;
  std::optional<std::string> model_name;

  static constexpr auto describe() {
    using R = ProviderModelConfig;
    // model_name is optional but has no or_default(). `{"model_id": "m"}` is therefore accepted,
    // while `["m"]` is refused with length 1 of 2.
    return rec::record("ProviderModelConfig", rec::field("model_id", &R::model_id),
                       rec::field("model_name", &R::model_name));
  }
  bool operator==(const ProviderModelConfig&) const = default;
};

// Used for the path tests, since its list of nested records puts a key, an index and another key
// into one path.
struct ProviderAuthRequest {
  std::string api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> display_name;
  // Defaulted, so the key may be absent, but a value that is no list is refused with the path
  // `models`.
  std::vector<ProviderModelConfig> models;

  static constexpr auto describe() {
    using R = ProviderAuthRequest;
    // base_url and display_name need a value or null in the array form, so the shortest accepted
    // array has three elements.
    return rec::record("ProviderAuthRequest", rec::field("api_key", &R::api_key),
                       rec::field("base_url", &R::base_url), rec::field("display_name", &R::display_name),
                       rec::field("models", &R::models).or_default());
  }
  bool operator==(const ProviderAuthRequest&) const = default;
};

// Writes only what is set: with both names none and both maps empty the output is `{}`.
struct ProviderEntry {
  std::optional<std::string> name;
  std::optional<std::string> npm;
  // The values stay raw JSON, so whatever is nested in them comes through a round trip with its
  // order and number kinds kept.
  rec::OrderedMap<rec::JsonValue> options;
  rec::OrderedMap<rec::JsonValue> models;

  static constexpr auto describe() {
    using R = ProviderEntry;
    // skip_if_empty() looks at the map itself. An entry whose value is `{}` makes the map
    // non-empty and is written.
    return rec::record("ProviderEntry", rec::field("name", &R::name).skip_if_none(),
                       rec::field("npm", &R::npm).skip_if_none(),
                       rec::field("options", &R::options).or_default().skip_if_empty(),
                       rec::field("models", &R::models).or_default().skip_if_empty());
  }
  bool operator==(const ProviderEntry&) const = default;
};

struct ProvidersFile {
  // The provider names are map keys and not fields, so any name is accepted. A repeated name
  // replaces the whole earlier entry.
  rec::OrderedMap<ProviderEntry> provider;

  static constexpr auto describe() {
    using R = ProvidersFile;
    // An array for this field is refused with "expected a map", because a map has no positional
    // form.
    return rec::record("ProvidersFile", rec::field("provider", &R::provider).or_default());
  }
};

// ---- cloud answers ---------------------------------------------------------------

struct TeamSkillRow {
  // The one required field; the other nine read as their defaults from `{"slug": "s"}`.
  std::string slug;
  std::string summary;
  std::string category;
  std::string when_to_use;
  std::string when_not_to_use;
  // The underscore is there because `requires` is a C++20 keyword; the JSON key has none. Any JSON
  // value fits, as no shape is checked.
  std::optional<rec::JsonValue> requires_;
  std::optional<std::string> owner_actor_id;
  // Takes integers only: 3.0 and 1e3 are refused as floats although their values are whole.
  // 9223372036854775808 is one past the signed range and is refused as a value.
  std::int64_t latest_version = 0;
  bool installed = false;
  std::optional<std::int64_t> installed_version;

  static constexpr auto describe() {
    using R = TeamSkillRow;
    // The keys are in camel case while the members are not, so the strings alone decide the
    // format. There is no skip rule, and so all ten keys appear in the output.
    return rec::record("TeamSkillRow", rec::field("slug", &R::slug),
                       rec::field("summary", &R::summary).or_default(),
                       rec::field("category", &R::category).or_default(),
                       rec::field("whenToUse", &R::when_to_use).or_default(),
                       rec::field("whenNotToUse", &R::when_not_to_use).or_default(),
                       rec::field("requires", &R::requires_).or_default(),
                       rec::field("ownerActorId", &R::owner_actor_id).or_default(),
                       rec::field("latestVersion", &R::latest_version).or_default(),
                       rec::field("installed", &R::installed).or_default(),
                       rec::field("installedVersion", &R::installed_version).or_default());
  }
  bool operator==(const TeamSkillRow&) const = default;
};

struct TeamEnvSecretRow {
  std::string key_id;
  // A required JsonValue, so the key must be there while null is a valid value for it. An optional
  // one, like requires_ in TeamSkillRow, may be absent.
  rec::JsonValue envelope;

  static constexpr auto describe() {
    using R = TeamEnvSecretRow;
    return rec::record("TeamEnvSecretRow", rec::field("keyId", &R::key_id),
                       rec::field("envelope", &R::envelope));
  }
};

// Used for the array form: one required field and three defaulted ones accept one to four values.
struct GatewaySessionRow {
  std::string session_id;
  std::optional<std::string> acp_session_id;
  std::string title;
  bool is_current = false;

  static constexpr auto describe() {
    using R = GatewaySessionRow;
    // `["s",null,"t",true]` fills the fields in this order. A fifth value is refused as trailing
    // characters.
    return rec::record("GatewaySessionRow", rec::field("sessionId", &R::session_id),
                       rec::field("acpSessionId", &R::acp_session_id).or_default(),
                       rec::field("title", &R::title).or_default(),
                       rec::field("isCurrent", &R::is_current).or_default());
  }
  bool operator==(const GatewaySessionRow&) const = default;
};

struct WorkspaceItem {
  std::string id;
  std::string team_id;
  std::optional<std::string> path;
  std::optional<std::string> slug;
  bool archived = false;
  std::optional<std::string> agent_id;

  static constexpr auto describe() {
    using R = WorkspaceItem;
    // Errors quote the name "Item" and not WorkspaceItem. agentId comes last and has no default,
    // so an array must give all six values even though `archived` before it is defaulted.
    return rec::record("Item", rec::field("id", &R::id), rec::field("teamId", &R::team_id),
                       rec::field("path", &R::path), rec::field("slug", &R::slug),
                       rec::field("archived", &R::archived).or_default(),
                       rec::field("agentId", &R::agent_id));
  }
};

// `items` is required, so `{}` is refused, but an empty list is accepted.
struct WorkspacePage {
  std::vector<WorkspaceItem> items;
  std::optional<std::string> next_cursor;

  static constexpr auto describe() {
    using R = WorkspacePage;
    // Neither field has a skip rule: a fresh page is written with `items` as `[]` and `nextCursor`
    // as null. The name quoted in errors is "Page".
    return rec::record("Page", rec::field("items", &R::items), rec::field("nextCursor", &R::next_cursor));
  }
};

struct CloudErrorBody {
  std::optional<std::string> code;
  std::string message;

  static constexpr auto describe() {
    using R = CloudErrorBody;
    // `message` is required and `code` may be absent or null, so `{"message": "m"}` is enough.
    return rec::record("CloudErrorBody", rec::field("code", &R::code), rec::field("message", &R::message));
  }
};

// Adds one level around the body. The nested record is required, and an error inside it carries
// the path `error`.
struct CloudErrorEnvelope {
  CloudErrorBody error;

  static constexpr auto describe() {
    using R = CloudErrorEnvelope;
    return rec::record("CloudErrorEnvelope", rec::field("error", &R::error));
  }
};

// A record that keeps what it does not know, in the order received.
struct McpServerConfig {
  std::string type;
  std::optional<std::string> url;
  // Not a field with a key of its own: a member called `extra` in the text becomes an entry of
  // this map under that name.
  rec::OrderedMap<rec::JsonValue> extra;

  static constexpr auto describe() {
    using R = McpServerConfig;
    // keep_unknown() applies to the record as a whole. Kept members are parsed as full values, so
    // their syntax errors read like those of parse_json, and the record then has no array form.
    return rec::record("McpServerConfig", rec::field("type", &R::type),
                       rec::field("url", &R::url).skip_if_none())
        .keep_unknown(&R::extra);
  }
  bool operator==(const McpServerConfig&) const = default;
};

// ---- enumerations -----------------------------------------------------------------

enum class ConflictChoice { keep_local, keep_remote };

// An enumeration cannot have member functions, so its description is a free function. The Tag
// parameter carries no data and only selects the overload; it also makes this namespace one that
// argument-dependent lookup searches, so the function belongs beside its enumeration.
constexpr auto describe(rec::Tag<ConflictChoice>) {
  // The order of the pairs is the order in the error text: "expected `keepLocal` or `keepRemote`".
  // Matching is by the whole text, so "keep" is refused.
  return rec::string_enum<ConflictChoice>("ConflictChoice", {{ConflictChoice::keep_local, "keepLocal"},
                                                             {ConflictChoice::keep_remote, "keepRemote"}});
}

enum class ApplyOutcome { applied_live, reload_required, restart_required };

// Three variants where ConflictChoice has two, which changes the wording of a refusal to "expected
// one of" followed by a list.
constexpr auto describe(rec::Tag<ApplyOutcome>) {
  return rec::string_enum<ApplyOutcome>("ApplyOutcome",
                                        {{ApplyOutcome::applied_live, "applied_live"},
                                         {ApplyOutcome::reload_required, "reload_required"},
                                         {ApplyOutcome::restart_required, "restart_required"}});
}

// The values are written out because they are what appears in JSON; renumbering an enumerator
// would change the meaning of texts already written.
enum class AgentType : std::int32_t {
  unknown = 0,
  claude_code = 1,
  opencode = 2,
  codex = 3,
  pi = 4,
  cursor = 5
};

constexpr auto describe(rec::Tag<AgentType>) {
  // The description knows just the enumerators listed here. 9 is not among them and is refused
  // with "expected one of: 0, 1, 2, 3, 4, 5", so a new enumerator has to be added here too before
  // it can be read.
  return rec::numeric_enum<AgentType>(
      "AgentType", {AgentType::unknown, AgentType::claude_code, AgentType::opencode, AgentType::codex,
                    AgentType::pi, AgentType::cursor});
}

// Brings both kinds of enumeration together, one required and one optional.
struct ResolveRequest {
  std::string team_id;
  // The initializer serves records built in C++ only; a text without `choice` is refused.
  ConflictChoice choice = ConflictChoice::keep_local;
  std::optional<AgentType> agent;

  static constexpr auto describe() {
    using R = ResolveRequest;
    // `choice` is read from a string and `agent` from a number. An unknown number fails even
    // though `agent` itself may be absent.
    return rec::record("ResolveRequest", rec::field("teamId", &R::team_id), rec::field("choice", &R::choice),
                       rec::field("agent", &R::agent).or_default().skip_if_none());
  }
  bool operator==(const ResolveRequest&) const = default;
};

}  // namespace quorval::records::samples
