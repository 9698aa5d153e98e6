/*
 * Joins the runtime's introspect helpers to the workspace module's seeding of the device MCP file
 * by passing them in as callbacks. The result decides what follows: a failure is logged and ends
 * the call, and a change triggers the refresh.
 */
#include "runtime/device_mcp_layer.hpp"

#include "core/log.hpp"
#include "quorval/records/json_value.hpp"
#include "runtime/introspect.hpp"
#include "runtime/pi_rpc/effective_mcp.hpp"
#include "workspace/device_mcp/ensure.hpp"

namespace keshd::runtime {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::supervisor";

}  // namespace

void ensure_device_mcp_layer(const Layout& layout) {
  const workspace::device_mcp::IntrospectLookup lookup{
      .command_stale =
          [](const quorval::records::JsonValue& entry) { return introspect_command_stale(entry); },
      .resolve_binary =
          [&layout](const std::optional<std::string>& scheme) {
            return resolve_introspect_binary(layout, scheme);
          }};
  auto changed = workspace::device_mcp::ensure_device_mcp(layout, lookup);
  if (!changed) {
    log::warn(kLogTarget, "seeding device MCP config failed", {{"error", changed.error().display()}});
    return;
  }
  if (*changed) pi_rpc::refresh_effective_mcp(layout, std::nullopt);
}

}  // namespace keshd::runtime
