/*
 * Turns request fields, stored bindings and message metadata into optional values that a runtime
 * start can act on. The two model overrides share one trimming helper, while the agent name lookup
 * trims for itself and scans a fixed table. Both binding lookups hand back copies, so their
 * results no longer depend on the store. The metadata reader checks each step down to the fork
 * anchor and gives up quietly at the first that does not fit.
 */
#include "daemon/server/runtime_lifecycle/resolution.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ranges>
#include <utility>

#include "core/text.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

// Several spellings may share one type. The scan compares whole names, so a new alias needs a row
// of its own and a matching size in the array type.
constexpr std::array<std::pair<std::string_view, kesh::AgentType>, 7> kAgentNames{{
    {"claude", kesh::AgentType::AGENT_TYPE_CLAUDE_CODE},
    {"claude-code", kesh::AgentType::AGENT_TYPE_CLAUDE_CODE},
    {"claude_code", kesh::AgentType::AGENT_TYPE_CLAUDE_CODE},
    {"opencode", kesh::AgentType::AGENT_TYPE_OPENCODE},
    {"codex", kesh::AgentType::AGENT_TYPE_CODEX},
    {"pi", kesh::AgentType::AGENT_TYPE_PI},
    {"cursor", kesh::AgentType::AGENT_TYPE_CURSOR},
}};

// Whitespace alone counts as absent: " m1 " gives "m1", while "  " gives none.
std::optional<std::string> trimmed_or_none(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<kesh::AgentType> agent_type_from_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  for (const auto& [known, type] : kAgentNames)
    if (trimmed == known) return type;
  return std::nullopt;
}

std::vector<std::string> supported_agent_type_names() {
  return {"pi"};
}

std::optional<std::string> session_message_model_override(const ::quorval::Message& message) {
  return trimmed_or_none(message.model);
}

std::optional<std::string> runtime_start_initial_model_override(
    const ::quorval::RuntimeStartRequest& request) {
  return trimmed_or_none(request.model_id);
}

std::optional<std::string> resolve_backend_session_id(const SessionStore& store, std::string_view session_id,
                                                      std::string_view workspace_id,
                                                      kesh::AgentType agent_type) {
  // The store takes the agent type as a plain number, hence the cast.
  const SessionBinding* binding =
      store.lookup(session_id, workspace_id, static_cast<std::int32_t>(agent_type));
  if (binding == nullptr || binding->acp_session_id.empty()) return std::nullopt;
  return binding->acp_session_id;
}

std::optional<SessionBinding> resolve_parent_binding_for_fork(const SessionStore& store,
                                                              std::string_view parent_session_id,
                                                              std::string_view workspace_id,
                                                              kesh::AgentType agent_type) {
  const auto type = static_cast<std::int32_t>(agent_type);
  if (!workspace_id.empty()) {
    // An exact match is returned before its backend session is looked at, so the result can tell a
    // parent bound without a backend session from a parent with no binding.
    if (const SessionBinding* exact = store.lookup(parent_session_id, workspace_id, type)) return *exact;
  }
  // The binding stored last wins: it is the one the parent ran on most recently.
  for (const SessionBinding& binding : std::views::reverse(store.bindings())) {
    // If the parent's bindings of this type were stored with "s1" first and a blank id second, the
    // reverse walk passes over the blank one and returns the binding with "s1".
    if (binding.cloud_session_id != parent_session_id) continue;
    if (binding.agent_type == type && !text::is_blank(binding.acp_session_id)) return binding;
  }
  return std::nullopt;
}

std::optional<std::string> parse_pi_leaf_from_metadata(std::string_view metadata) {
  const nlohmann::json parsed = nlohmann::json::parse(metadata, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, text that is not JSON yields a discarded value, which has to be
  // caught before the pointer lookup below.
  if (parsed.is_discarded()) return std::nullopt;
  static const nlohmann::json::json_pointer kLeaf("/backend_session/fork_point/pi_leaf_id");
  try {
    if (!parsed.contains(kLeaf)) return std::nullopt;
    const nlohmann::json& leaf = parsed.at(kLeaf);
    if (!leaf.is_string()) return std::nullopt;
    std::string value = leaf.get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a path through a value that is not an object
  }
}

}  // namespace keshd::daemon::server::runtime_lifecycle
