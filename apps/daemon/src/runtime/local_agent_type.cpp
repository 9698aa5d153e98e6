/*
 * Returns pi whatever is asked for, and logs a warning when the request named some other kind.
 */
#include "runtime/local_agent_type.hpp"

#include <string>

#include "core/log.hpp"

namespace keshd::runtime {

kesh::AgentType resolve_local_agent_type(kesh::AgentType requested) {
  if (requested != kesh::AgentType::AGENT_TYPE_UNKNOWN && requested != kesh::AgentType::AGENT_TYPE_PI) {
    const auto name = kesh::short_name(requested);
    // A value without a short name is logged as its number, so an unrecognised request can still
    // be identified.
    const std::string shown =
        name ? std::string(*name) : std::to_string(static_cast<std::int32_t>(requested));
    log::warn("keshd::runtime::local_agent_type",
              "requested a backend this daemon no longer runs; rerouting to pi", {{"requested", shown}});
  }
  return kesh::AgentType::AGENT_TYPE_PI;
}

}  // namespace keshd::runtime
