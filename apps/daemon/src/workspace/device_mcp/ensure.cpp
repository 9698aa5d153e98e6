#include "workspace/device_mcp/ensure.hpp"

#include <array>

#include "core/log.hpp"
#include "core/text.hpp"
#include "workspace/device_mcp/app_scheme.hpp"
#include "workspace/device_mcp/inherent_entries.hpp"
#include "workspace/device_mcp/raw_file.hpp"

namespace keshd::workspace::device_mcp {
namespace {

using quorval::records::JsonValue;

constexpr std::string_view kLogTarget = "keshd::config::device_mcp";

// Servers an earlier release kept in the file; removed wherever found.
constexpr std::array<std::string_view, 2> kRetiredServers = {"keshd-send", "autoui"};

std::optional<std::string> valid_app_scheme(const Layout& layout) {
  auto scheme = resolve_app_scheme(layout);
  if (scheme && !is_valid_scheme(*scheme)) return std::nullopt;
  return scheme;
}

bool has_scheme(const JsonValue& entry, const std::string& scheme) {
  if (!entry.is_object()) return false;
  auto environment = entry.find("environment");
  if (environment == entry.end() || !environment->is_object()) return false;
  auto value = environment->find(kAppSchemeVariable);
  return value != environment->end() && value->is_string() && value->get_ref<const std::string&>() == scheme;
}

bool introspect_entry_current(const JsonValue& mcp, const std::optional<std::string>& scheme,
                              const IntrospectLookup& lookup) {
  auto entry = mcp.find(kIntrospectServer);
  if (entry == mcp.end() || lookup.command_stale(*entry)) return false;
  return !scheme || has_scheme(*entry, *scheme);
}

// The tool's program once looked up (none inside: not found). The lookup may
// wait for a login shell, so it runs with the device file's lock released.
using Resolved = std::optional<std::optional<std::string>>;

// Rebuilds the tool's entry, which is missing, names a program that is gone,
// or lacks the current app scheme, around `program` (none: the tool was not
// found). True when the entry changed.
bool ensure_introspect(JsonValue& mcp, const Layout& layout, const std::optional<std::string>& scheme,
                       const std::optional<std::string>& program) {
  if (!program) {
    log::warn(kLogTarget, "quorval-introspect binary not found; skipping device MCP registration");
    return false;
  }
  JsonValue entry = introspect_entry(*program, layout, scheme);
  auto old = mcp.find(kIntrospectServer);
  if (old != mcp.end()) {
    // A user who switched the tool off keeps it off.
    if (old->is_object() && old->contains("enabled")) entry["enabled"] = (*old)["enabled"];
    if (*old == entry) return false;
  }
  mcp[std::string(kIntrospectServer)] = std::move(entry);
  return true;
}

bool add_when_missing(JsonValue& mcp, std::string_view name, JsonValue entry) {
  if (mcp.contains(name)) return false;
  mcp[std::string(name)] = std::move(entry);
  return true;
}

bool ensure_open_computer_use(JsonValue& mcp) {
  if (add_when_missing(mcp, kOpenComputerUseServer, open_computer_use_entry())) return true;
  JsonValue& entry = mcp[std::string(kOpenComputerUseServer)];
  if (!entry.is_object()) return false;
  bool changed = false;
  if (!entry.contains("timeout")) {
    entry["timeout"] = kOpenComputerUseTimeout;
    changed = true;
  }
  return ensure_visual_cursor_disabled(entry) || changed;
}

// Whether the tool's program must be looked up to bring `root` up to date.
bool needs_program(const JsonValue& root, const std::optional<std::string>& scheme,
                   const IntrospectLookup& lookup) {
  const auto mcp = root.find("mcp");
  if (mcp == root.end()) return true;
  return mcp->is_object() && !introspect_entry_current(*mcp, scheme, lookup);
}

// One read-change-write cycle over the file as read under the lock, with the
// tool's program looked up beforehand when it was needed.
control::ControlResult<bool> ensure_read(const Layout& layout, JsonValue root,
                                         const std::optional<std::string>& scheme,
                                         const IntrospectLookup& lookup, const Resolved& resolved) {
  bool changed = false;
  if (!root.contains("$schema")) {
    root["$schema"] = kSchemaUrl;
    changed = true;
  }
  if (!root.contains("mcp")) {
    root["mcp"] = JsonValue::object();
    changed = true;
  }
  JsonValue& mcp = root["mcp"];
  if (!mcp.is_object())
    return std::unexpected(control::WorkspaceControlError::parse("device mcp is not an object"));

  for (std::string_view retired : kRetiredServers) {
    if (quorval::records::swap_remove(mcp, retired)) {
      log::info(kLogTarget, "dropping retired device MCP entry", {{"server", std::string(retired)}});
      changed = true;
    }
  }
  if (!introspect_entry_current(mcp, scheme, lookup))
    changed = ensure_introspect(mcp, layout, scheme, resolved.value_or(std::nullopt)) || changed;
  changed = add_when_missing(mcp, kPlaywrightServer, playwright_entry()) || changed;
  changed = add_when_missing(mcp, kChromeControlServer, chrome_control_entry()) || changed;
  changed = ensure_open_computer_use(mcp) || changed;

  if (!changed) return false;
  if (auto written = write_raw(layout, root); !written) return std::unexpected(written.error());
  log::info(kLogTarget, "device MCP config updated", {{"path", text::path_text(layout.device_mcp_file())}});
  return true;
}

}  // namespace

control::ControlResult<bool> ensure_device_mcp(const Layout& layout, const IntrospectLookup& lookup) {
  const auto scheme = valid_app_scheme(layout);
  Resolved resolved;
  while (true) {
    {
      auto cycle = lock_device_file();
      JsonValue root = read_raw(layout);
      if (resolved || !needs_program(root, scheme, lookup))
        return ensure_read(layout, std::move(root), scheme, lookup, resolved);
    }
    // Looked up with the lock released; the file is then read again under
    // it, so a change made meanwhile is kept.
    resolved = lookup.resolve_binary(scheme);
  }
}

}  // namespace keshd::workspace::device_mcp
