/*
 * Compares the environment keys that the personal and team layers promise with what a resolved
 * snapshot bound, and gives each expected key one status text. The analysis first builds one
 * merged list of expected keys, then classifies each and derives the lists of missing and unserved
 * keys from the same input. A separate path walks the workspace's MCP configuration and reports
 * `${NAME}` placeholders that the bindings cannot fill. Key lists are matched without regard to
 * ASCII case, while binding lookups try the exact spelling and then the upper-case one. No state
 * is kept between calls.
 */
#include "quorval/runtime_env/env_activation.hpp"

#include <algorithm>

#include "quorval/runtime_env/config_store.hpp"
#include "quorval/runtime_env/personal_secrets.hpp"
#include "text.hpp"

namespace quorval::runtime_env::env_activation {
namespace {

using resolved_env::EnvProvenance;

// The scope is the layer credited with the key; classify_key needs it to tell which layer's copy
// was overridden.
struct ExpectedKey {
  std::string key;
  EnvScope scope;
};

// Aliases and system values are dropped, so the lists built with this filter hold only names that
// a person or team set. For "api.key" the derived rows "API.KEY" and "API_KEY" carry alias_of and
// do not count.
bool is_direct(const EnvProvenance& p) {
  return !p.alias_of && p.scope != EnvScope::System;
}

// The order of insertion decides the scope: personal keys go in first, then team keys, then
// unresolved ones, and the later steps keep the first entry of each name.
std::vector<ExpectedKey> collect_expected_keys(const EnvActivationInput& input) {
  std::vector<ExpectedKey> keys;
  for (const auto& [key, value] : input.personal_env) {
    if (!personal_secrets::is_internal_personal_blob_key(key)) keys.push_back({key, EnvScope::Personal});
  }
  for (const auto& [key, value] : input.team_env)
    keys.push_back({key, EnvScope::Team});
  // An unresolved key that neither layer lists has no known owner here and is credited to the
  // team. The check also sees keys added by earlier rounds, so repeats are not added twice.
  for (const std::string& key : input.unresolved_keys) {
    const bool listed = std::any_of(keys.begin(), keys.end(), [&](const ExpectedKey& known) {
      return text::ascii_iequals(known.key, key);
    });
    if (!listed) keys.push_back({key, EnvScope::Team});
  }
  // The sort must be stable and must run before unique, which only drops neighbours. Personal
  // "Api_Key" and team "API_KEY" both compare as "api_key", stay in insertion order, and leave one
  // entry, "Api_Key" with personal scope.
  std::stable_sort(keys.begin(), keys.end(), [](const ExpectedKey& a, const ExpectedKey& b) {
    return text::ascii_lower(a.key) < text::ascii_lower(b.key);
  });
  // The first of a run stays, so a key of both layers keeps its personal scope.
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const ExpectedKey& a, const ExpectedKey& b) {
                           return text::ascii_iequals(a.key, b.key);
                         }),
             keys.end());
  return keys;
}

// The scope has to match because a key of both layers loses in one and wins in the other. Alias
// collisions are ignored: there a derived name lost, not the key as it was set.
bool overridden_in_snapshot(std::string_view key, EnvScope scope, const ResolvedEnvSnapshot& snapshot) {
  return std::any_of(snapshot.overrides.begin(), snapshot.overrides.end(),
                     [&](const resolved_env::EnvOverride& o) {
                       return !o.alias_collision && o.overridden.scope == scope &&
                              text::ascii_iequals(o.overridden.key, key);
                     });
}

// Scans left to right and ends a name at the first closing brace. "${A}-${B}" with only A bound
// adds one record, for B. An opening "${" without a later brace ends the scan.
void collect_in_string(const std::string& value, const std::string& path, const EnvMap& bindings,
                       std::vector<UnresolvedConfigPlaceholder>& out) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = value.find("${", pos);
    if (open == std::string::npos) return;
    const std::size_t close = value.find('}', open + 2);
    if (close == std::string::npos) return;
    const std::string name = value.substr(open + 2, close - open - 2);
    // Moving past the brace before the test matters, because the continue below would otherwise
    // find the same placeholder forever.
    pos = close + 1;
    if (name.empty() || binding_contains_key(bindings, name)) continue;
    out.push_back({path, "${" + name + "}", name});
  }
}

// The root has an empty path, so the first step gets no leading dot: "" and "mcp" give "mcp", then
// "0" gives "mcp.0".
std::string child_path(const std::string& path, const std::string& step) {
  return path.empty() ? step : path + "." + step;
}

}  // namespace

// An empty list matches nothing, so a caller for whom an empty list has another meaning must test
// for that first.
bool key_in_list(const std::vector<std::string>& list, std::string_view key) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return text::ascii_iequals(item, key); });
}

// The fallback works one way: asking for "api_key" also finds a binding "API_KEY", but asking for
// "API_KEY" does not find "api_key".
bool binding_contains_key(const EnvMap& bindings, std::string_view key) {
  return bindings.contains(key) || bindings.contains(text::ascii_upper(key));
}

// The tests run in order of priority and the first match decides. A key that is both unresolved
// and host-shadowed is reported as "unresolved", so reordering these lines changes reported
// results.
std::string classify_key(std::string_view key, EnvScope scope, const EnvActivationInput& input) {
  if (key_in_list(input.unresolved_keys, key)) return "unresolved";
  if (key_in_list(input.host_shadowed_keys, key)) return "host_shadowed";
  if (overridden_in_snapshot(key, scope, input.snapshot)) return "overridden";
  // This list speaks only about the personal layer; a team key found in it goes on to the checks
  // below.
  if (scope == EnvScope::Personal && key_in_list(input.override_keys, key)) return "overridden";
  if (!binding_contains_key(input.snapshot.bindings, key)) return "missing";
  if (input.session_pending) return "pending_session";
  // An empty served list rules no key out, so a bound key then depends on the runtime state alone.
  // With a filled list, a bound key that is not in it ends as "not_served".
  if (input.served_keys.empty() || key_in_list(input.served_keys, key)) {
    return input.runtime_state == "active" ? "active" : "pending";
  }
  return "not_served";
}

EnvActivationAnalysis analyze_env_activation(const EnvActivationInput& input) {
  EnvActivationAnalysis analysis;
  const std::vector<ExpectedKey> expected = collect_expected_keys(input);
  for (const ExpectedKey& key : expected) {
    analysis.expected_keys.push_back(key.key);
    analysis.key_statuses.push_back({key.key, key.scope, classify_key(key.key, key.scope, input)});
  }
  for (const EnvProvenance& p : input.snapshot.provenance) {
    if (is_direct(p)) analysis.resolved_keys.push_back(p.key);
  }
  // Unresolved keys are left out because their own status already explains why they have no value.
  for (const std::string& key : analysis.expected_keys) {
    const std::string upper = text::ascii_upper(key);
    const bool resolved = std::any_of(analysis.resolved_keys.begin(), analysis.resolved_keys.end(),
                                      [&](const std::string& r) { return text::ascii_upper(r) == upper; });
    if (!resolved && !key_in_list(input.unresolved_keys, key)) analysis.missing_expected_keys.push_back(key);
  }
  analysis.served_keys = input.served_keys;
  // Without this guard an empty served list would report every resolved key that is not
  // host-shadowed as missing. Host-shadowed keys are skipped since they have a status of their
  // own.
  if (!input.served_keys.empty()) {
    for (const std::string& key : analysis.resolved_keys) {
      if (!key_in_list(input.host_shadowed_keys, key) && !key_in_list(input.served_keys, key)) {
        analysis.missing_served_keys.push_back(key);
      }
    }
  }
  // These keys come from the active snapshot, not from the one being analysed, so the two can
  // differ.
  if (input.active_snapshot) analysis.active_handle_keys = extract_handle_env_keys(*input.active_snapshot);
  return analysis;
}

// Uses the same filter as the resolved keys of the analysis, but also sorts and merges spellings
// that differ only in case. The spelling that comes first in the provenance list survives.
std::vector<std::string> extract_handle_env_keys(const ResolvedEnvSnapshot& snapshot) {
  std::vector<std::string> keys;
  for (const EnvProvenance& p : snapshot.provenance) {
    if (is_direct(p)) keys.push_back(p.key);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return text::ascii_lower(a) < text::ascii_lower(b);
  });
  keys.erase(
      std::unique(keys.begin(), keys.end(),
                  [](const std::string& a, const std::string& b) { return text::ascii_iequals(a, b); }),
      keys.end());
  return keys;
}

// A configuration that cannot be loaded, is not an object or has no "mcp" member gives an empty
// list, the same answer as one with every placeholder bound.
std::vector<UnresolvedConfigPlaceholder> find_unresolved_config_placeholders(
    const std::filesystem::path& workspace, const EnvMap& bindings) {
  auto config = config_store::ConfigStore::load_workspace_mcp(workspace);
  if (!config || !config->is_object()) return {};
  auto mcp = config->find("mcp");
  if (mcp == config->end()) return {};
  // Wrapping the section again makes each path start with "mcp" and keeps the rest of the
  // configuration out of the walk.
  JsonValue wrapped = JsonValue::object();
  wrapped["mcp"] = *mcp;
  std::vector<UnresolvedConfigPlaceholder> found;
  collect_placeholders_in_value(wrapped, "", bindings, found);
  // Sorting by path brings equal paths together for unique. Records of one path keep their text
  // order, so a placeholder repeated back to back in one string is reported once.
  std::stable_sort(found.begin(), found.end(),
                   [](const UnresolvedConfigPlaceholder& a, const UnresolvedConfigPlaceholder& b) {
                     return a.path < b.path;
                   });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const UnresolvedConfigPlaceholder& a, const UnresolvedConfigPlaceholder& b) {
                            return a.path == b.path && a.placeholder == b.placeholder;
                          }),
              found.end());
  return found;
}

// Recurses through objects and arrays and examines string values only; member names, numbers,
// booleans and nulls are not searched. With X unbound, {"mcp":{"a":{"args":["${X}"]}}} gives the
// path "mcp.a.args.0".
void collect_placeholders_in_value(const JsonValue& value, const std::string& path, const EnvMap& bindings,
                                   std::vector<UnresolvedConfigPlaceholder>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      collect_placeholders_in_value(it.value(), child_path(path, it.key()), bindings, out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      collect_placeholders_in_value(value[i], child_path(path, std::to_string(i)), bindings, out);
    }
  } else if (value.is_string()) {
    collect_in_string(value.get_ref<const std::string&>(), path, bindings, out);
  }
}

JsonValue to_json(const EnvKeyActivationStatus& status) {
  JsonValue object = JsonValue::object();
  object["key"] = status.key;
  object["scope"] = resolved_env::to_string(status.scope);
  object["status"] = status.status;
  return object;
}

JsonValue to_json(const UnresolvedConfigPlaceholder& placeholder) {
  JsonValue object = JsonValue::object();
  object["path"] = placeholder.path;
  object["placeholder"] = placeholder.placeholder;
  object["key"] = placeholder.key;
  return object;
}

// Starting from an explicit array makes an empty list come out as an empty array.
JsonValue to_json(const std::vector<EnvKeyActivationStatus>& statuses) {
  JsonValue array = JsonValue::array();
  for (const auto& status : statuses)
    array.push_back(to_json(status));
  return array;
}

JsonValue to_json(const std::vector<UnresolvedConfigPlaceholder>& placeholders) {
  JsonValue array = JsonValue::array();
  for (const auto& placeholder : placeholders)
    array.push_back(to_json(placeholder));
  return array;
}

}  // namespace quorval::runtime_env::env_activation
