/*
 * Reduces a launch and its environment to comparable text, and works out which parts of two
 * environments differ. The fingerprint holds values and serves for comparing, while SpawnDiff and
 * its text hold only names and flags and can be logged.
 */
#include "runtime/pi_rpc/process/spawn_diff.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

// Control characters separate the fields and items, because ordinary punctuation can occur in
// paths and values and would blur where one ends.
constexpr char kUnitSeparator = '\x1f';
constexpr char kRecordSeparator = '\x1e';

std::string_view bool_text(bool value) {
  return value ? "true" : "false";
}

// An empty list adds nothing, not even its name. With out "launch" and names A and B under
// "added", the result is "launch; added=[A,B]".
void append_list(std::string& out, std::string_view name, const std::vector<std::string>& names) {
  if (names.empty()) return;
  if (!out.empty()) out += "; ";
  out += name;
  out += "=[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  out += ']';
}

void append_part(std::string& out, std::string_view part) {
  if (!out.empty()) out += "; ";
  out += part;
}

}  // namespace

// The extra values go in as plain text, so the result must not be logged. With A=1 and B=2 the
// last field is "extra=A=1", the record separator, then "B=2"; with no extras it is just "extra=".
std::string spawn_fingerprint(const Launch& launch, const SpawnEnv& env) {
  std::string out = "node=" + launch.node.native();
  out += kUnitSeparator;
  out += "pkg=" + launch.package_root.native();
  out += kUnitSeparator;
  out += launch.mode == PiSessionMode::Host ? "mode=host" : "mode=rpc";
  out += kUnitSeparator;
  out += "force=";
  out += bool_text(env.force_env_override);
  out += kUnitSeparator;
  out += "extra=";
  // The map is ordered by name, so its items come sorted.
  bool first = true;
  for (const auto& [name, value] : env.extra) {
    if (!first) out += kRecordSeparator;
    first = false;
    out += name + "=" + value;
  }
  return out;
}

std::string launch_summary(const Launch& launch) {
  return launch.node.native() + " | " + launch.package_root.native() + " | " +
         std::string(mode_text(launch.mode));
}

std::string SpawnDiff::text() const {
  std::string out;
  if (launch) append_part(out, "launch");
  if (force_env_override) {
    append_part(out, "force_env_override " + std::string(bool_text(force_env_override->first)) + "->" +
                         std::string(bool_text(force_env_override->second)));
  }
  if (mcp_servers) append_part(out, "mcp_servers");
  append_list(out, "added", added);
  append_list(out, "removed", removed);
  append_list(out, "changed", changed);
  return out.empty() ? "nothing" : out;
}

SpawnDiff spawn_diff(const std::string& live_summary, const SpawnEnv& live, const std::string& wanted_summary,
                     const SpawnEnv& wanted) {
  SpawnDiff diff;
  // Launches are compared by their summaries, so a change of node, package root or mode all show
  // as this one flag.
  diff.launch = live_summary != wanted_summary;
  if (live.force_env_override != wanted.force_env_override)
    diff.force_env_override = std::pair{live.force_env_override, wanted.force_env_override};
  diff.mcp_servers = live.mcp_servers != wanted.mcp_servers;
  // Both maps iterate in byte order of their names, so the lists come sorted.
  for (const auto& [name, value] : wanted.extra) {
    // With live {A=1, B=2} and wanted {B=3, C=4}, this loop puts C in added and B in changed; the
    // loop below puts A in removed.
    const auto old = live.extra.find(name);
    if (old == live.extra.end())
      diff.added.push_back(name);
    else if (old->second != value)
      diff.changed.push_back(name);
  }
  for (const auto& [name, value] : live.extra) {
    if (!wanted.extra.contains(name)) diff.removed.push_back(name);
  }
  return diff;
}

}  // namespace keshd::runtime::pi_rpc::process
