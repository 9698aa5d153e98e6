#pragma once

// The records that appear only in the Backend interface's signatures. Plain
// values with no JSON form of their own: the implementation builds the
// result records and moves them to the caller; the caller builds the two
// argument records (WorkspaceUpsert, TurnTraceUpload) and lends their texts
// until the operation's result is complete.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::backend {

// The request methods of a pass-through request.
enum class HttpMethod { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };

// "GET", "HEAD", "POST", ...
std::string_view method_name(HttpMethod method);

// The MQTT broker the cloud tells the daemon to use. The password is a
// secret: handed to the MQTT link only, never logged or shown.
struct BootstrapMqttOverride {
  std::string broker_url;  // empty when the cloud gave no usable address
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BootstrapMqttOverride&) const = default;
};

// One model the team's model gateway offers.
struct ManagedLlmModelInfo {
  std::string id;
  std::string name;  // display name

  bool operator==(const ManagedLlmModelInfo&) const = default;
};

// The team's managed model (LLM) settings. A value-initialised config is the
// disabled one: not enabled, no base URL, no models.
struct ManagedLlmConfig {
  bool enabled = false;
  std::optional<std::string> base_url;      // the team's model gateway
  std::vector<ManagedLlmModelInfo> models;  // the cloud's order

  bool operator==(const ManagedLlmConfig&) const = default;
};

// An agent's defaults as the cloud keeps them.
struct AgentDefaults {
  std::string agent_id;  // the agent asked about
  std::optional<std::string> default_agent_type;
  std::optional<std::string> default_workspace_id;

  bool operator==(const AgentDefaults&) const = default;
};

// One session in which an actor takes part.
struct ActorSessionRef {
  std::string session_id;
  std::optional<std::string> last_message_at;  // exactly as the cloud wrote it; not parsed

  bool operator==(const ActorSessionRef&) const = default;
};

// The outcome of a turn-trace upload.
enum class TurnTraceStatus { Uploaded, Failed };

// How the cloud is told the outcome: "uploaded", "failed".
std::string_view status_text(TurnTraceStatus status);
// The variant's name: "Uploaded", "Failed".
std::string_view debug_name(TurnTraceStatus status);

// The workspace that upsert_workspace registers or updates.
struct WorkspaceUpsert {
  std::optional<std::string_view> id;  // the cloud's id, when the caller knows it
  std::string_view team_id;
  std::string_view agent_id;             // the agent that owns the workspace
  std::string_view name;                 // display name
  std::optional<std::string_view> path;  // the local folder
  std::optional<std::string_view> slug;  // short name
  bool archived = false;

  bool operator==(const WorkspaceUpsert&) const = default;
};

// One trace upload; the same value goes to the prepare and the complete call.
struct TurnTraceUpload {
  std::string_view session_id;
  std::string_view turn_id;
  std::string_view message_id;  // the message the trace belongs to
  std::string_view sha256;      // of the compressed trace, 64 lower-case hexadecimal digits
  std::uint64_t size = 0;       // bytes of the compressed trace

  bool operator==(const TurnTraceUpload&) const = default;
};

}  // namespace keshd::backend
