/*
 * Merges personal, team and system values into one snapshot that also records where each binding
 * came from, what was replaced and a fingerprint of the result. Direct values go in from the
 * weakest layer to the strongest, then two passes add upper-case and underscore aliases, and the
 * last step sorts the records. Bindings and provenance must always hold the same keys, since later
 * changes to a snapshot rely on it. Sources are filled in afterwards by a separate annotation
 * call.
 */
#include "quorval/runtime_env/resolved_env.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "crypto.hpp"
#include "text.hpp"

namespace quorval::runtime_env::resolved_env {
namespace {

// HKDF info of the fingerprint; changing it changes every fingerprint.
constexpr std::string_view kFingerprintLabel = "quorval.runtime-env.fingerprint.v01";
// Stops the build when an edit changes the length of the label.
static_assert(kFingerprintLabel.size() == 35);

// Drawn once per process: fingerprints compare environments inside one
// process and must not be comparable, or guessable, outside it.
const std::string& process_key() {
  // A local static is initialised once even when several threads arrive together, so all of them
  // get the same key.
  static const std::string key = [] {
    auto bytes = crypto::random_bytes(32);
    if (!bytes) {
      // A predictable key would make fingerprints a way to test guesses of
      // secret values; refuse to run without one.
      std::fputs("quorval_runtime_env: the random source cannot supply the fingerprint key\n", stderr);
      std::abort();
    }
    return *bytes;
  }();
  return key;
}

// Writes the length as eight bytes, highest first: 258 ends in the bytes 1 and 2. The fixed width
// keeps the boundaries clear, since "ab" with "c" and "a" with "bc" would otherwise both join to
// "abc".
void append_length(std::string& out, std::size_t length) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

// The binary search needs a list sorted by key. It returns the place where the key is or would
// belong, so callers must still compare the key.
auto find_provenance(std::vector<EnvProvenance>& list, std::string_view key) {
  return std::lower_bound(list.begin(), list.end(), key,
                          [](const EnvProvenance& p, std::string_view k) { return p.key < k; });
}

EnvProvenance& provenance_for(std::vector<EnvProvenance>& list, std::string_view key) {
  auto it = find_provenance(list, key);
  // Every binding has a provenance; a missing one is a bug in this file.
  if (it == list.end() || it->key != key) std::abort();
  return *it;
}

void set_provenance(std::vector<EnvProvenance>& list, EnvProvenance provenance) {
  auto it = find_provenance(list, provenance.key);
  if (it != list.end() && it->key == provenance.key) {
    *it = std::move(provenance);
  } else {
    // The search result is the insertion point that keeps the list sorted and free of duplicates.
    list.insert(it, std::move(provenance));
  }
}

// A key that is already upper case has no alias; returning one would make it collide with itself.
std::optional<std::string> uppercase_alias(const std::string& key) {
  std::string alias = text::ascii_upper(key);
  if (alias == key) return std::nullopt;
  return alias;
}

std::optional<std::string> dot_alias(const std::string& key) {
  if (key.find('.') == std::string::npos) return std::nullopt;
  std::string alias = key;
  std::replace(alias.begin(), alias.end(), '.', '_');
  return alias;
}

// The merge in progress. Provenance is kept in a map while bindings come and
// go, and becomes the snapshot's sorted list at the end.
class Resolution {
 public:
  // A later call for the same exact key wins. The old provenance is saved as an override first,
  // because the assignment below replaces it.
  void insert_direct(const std::string& key, std::string value, EnvScope scope, EnvBindingKind kind) {
    EnvProvenance provenance{key, std::nullopt, std::nullopt, scope, kind};
    if (auto bound = provenance_.find(key); bound != provenance_.end()) {
      overrides_.push_back({key, bound->second, provenance, false});
    }
    bindings_.insert_or_assign(key, std::move(value));
    provenance_.insert_or_assign(key, std::move(provenance));
  }

  // Adds one alias per binding that has one. Aliases never replace a binding
  // that existed when the pass started; two aliases of one name keep the later.
  template <class AliasOf>
  void alias_pass(EnvBindingKind kind, AliasOf alias_of) {
    struct Pending {
      std::string value;
      EnvProvenance provenance;
    };
    // New aliases wait here until the loop ends. Inserting at once would change the map during
    // iteration and let this pass make aliases of its own aliases.
    std::vector<Pending> collected;
    for (const auto& [key, value] : bindings_) {
      auto alias = alias_of(key);
      if (!alias) continue;
      const EnvProvenance& original = provenance_.at(key);
      // The alias takes source and scope from its original and names the key it was made from. In
      // the second pass that key may itself be an alias: "API_KEY" can name "API.KEY".
      EnvProvenance provenance{*alias, key, original.source, original.scope, kind};
      if (auto bound = provenance_.find(*alias); bound != provenance_.end()) {
        // The existing binding is the winner, and the alias is recorded as the loser without being
        // added.
        overrides_.push_back({*alias, std::move(provenance), bound->second, true});
        continue;
      }
      collected.push_back({value, std::move(provenance)});
    }
    for (Pending& alias : collected) {
      const std::string name = alias.provenance.key;
      // Only an alias added earlier in this loop can be found here. "Ab" and "aB" both give "AB";
      // the bindings run in byte order, so "aB" comes later and its value stays.
      if (auto earlier = provenance_.find(name); earlier != provenance_.end()) {
        overrides_.push_back({name, earlier->second, alias.provenance, true});
      }
      bindings_.insert_or_assign(name, std::move(alias.value));
      provenance_.insert_or_assign(name, std::move(alias.provenance));
    }
  }

  // Consumes the merge, so it can be called only on an object that is given up. The fingerprint is
  // taken first, while the bindings are still in place.
  ResolvedEnvSnapshot finish() && {
    ResolvedEnvSnapshot snapshot;
    snapshot.fingerprint = fingerprint_bindings(bindings_);
    snapshot.provenance.reserve(provenance_.size());
    for (auto& [key, provenance] : provenance_)
      snapshot.provenance.push_back(std::move(provenance));
    // The unordered map has no useful order, and the snapshot's lookups search this list by
    // halves.
    std::sort(snapshot.provenance.begin(), snapshot.provenance.end(),
              [](const EnvProvenance& a, const EnvProvenance& b) { return a.key < b.key; });
    // Stability keeps several overrides of one key in the order in which they happened.
    std::stable_sort(overrides_.begin(), overrides_.end(),
                     [](const EnvOverride& a, const EnvOverride& b) { return a.key < b.key; });
    snapshot.overrides = std::move(overrides_);
    snapshot.bindings = std::move(bindings_);
    return snapshot;
  }

 private:
  EnvMap bindings_;
  std::unordered_map<std::string, EnvProvenance> provenance_;  // sorted once, at the end
  std::vector<EnvOverride> overrides_;
};

}  // namespace

std::string_view to_string(EnvScope scope) {
  switch (scope) {
    case EnvScope::Personal:
      return "personal";
    case EnvScope::Team:
      return "team";
    case EnvScope::System:
      return "system";
  }
  // Reached only for a value outside the enumerators, which a cast could produce.
  return "personal";
}

// Changes a finished snapshot by the same rule as the merge: the new value wins and the old
// provenance becomes an override. No aliases are derived, and the fingerprint is not computed
// again.
void ResolvedEnvSnapshot::insert_direct(std::string key, std::string value, EnvScope scope,
                                        EnvBindingKind kind) {
  EnvProvenance provenance{key, std::nullopt, std::nullopt, scope, kind};
  if (bindings.contains(key)) {
    overrides.push_back({key, provenance_for(this->provenance, key), provenance, false});
  }
  bindings.insert_or_assign(key, std::move(value));
  set_provenance(this->provenance, std::move(provenance));
}

void ResolvedEnvSnapshot::annotate_sources(const std::optional<std::string>& personal_source,
                                           const TeamSources& team_sources) {
  for (EnvProvenance& p : provenance)
    annotate_provenance(p, personal_source, team_sources);
  // Overrides hold their own copies of provenance, so annotating the main list does not reach
  // them.
  for (EnvOverride& o : overrides) {
    annotate_provenance(o.overridden, personal_source, team_sources);
    annotate_provenance(o.winner, personal_source, team_sources);
  }
}

// Matches the exact spelling and gives null when there is none. The pointer refers into the list,
// so inserting a binding can invalidate it.
const EnvProvenance* ResolvedEnvSnapshot::provenance_of(std::string_view key) const {
  auto it = std::lower_bound(provenance.begin(), provenance.end(), key,
                             [](const EnvProvenance& p, std::string_view k) { return p.key < k; });
  return it != provenance.end() && it->key == key ? &*it : nullptr;
}

// Later layers replace earlier ones, so team values beat personal ones and system values beat
// both. Empty system values are skipped and therefore cannot hide a value from a lower layer.
ResolvedEnvSnapshot resolve_runtime_env(EnvMap personal, const EnvMap& team, const SystemEnvContext& system) {
  Resolution resolution;
  for (auto& [key, value] : personal) {
    resolution.insert_direct(key, std::move(value), EnvScope::Personal, EnvBindingKind::Personal);
  }
  for (const auto& [key, value] : team)
    resolution.insert_direct(key, value, EnvScope::Team, EnvBindingKind::Team);
  if (!system.actor_id.empty()) {
    resolution.insert_direct("actor_id", system.actor_id, EnvScope::System, EnvBindingKind::System);
  }
  if (system.gateway_token && !system.gateway_token->empty()) {
    resolution.insert_direct("qv_gateway_token", *system.gateway_token, EnvScope::System,
                             EnvBindingKind::System);
  }
  if (!system.display_name.empty()) {
    resolution.insert_direct("display_name", system.display_name, EnvScope::System, EnvBindingKind::System);
  }
  // Aliases come after all direct values, so a direct binding keeps its name against them. The
  // second pass also sees the results of the first: "api.key" ends up with "API.KEY", "api_key"
  // and "API_KEY" beside it.
  resolution.alias_pass(EnvBindingKind::UppercaseAlias, uppercase_alias);
  resolution.alias_pass(EnvBindingKind::DotAlias, dot_alias);
  return std::move(resolution).finish();
}

// Equal bindings give equal results within one process. The length-marked list is hashed, then
// mixed with the process key, and the 32 derived bytes become 64 hexadecimal digits.
std::string fingerprint_bindings(const EnvMap& bindings) {
  // EnvMap iterates in byte order of its keys.
  std::string input;
  for (const auto& [key, value] : bindings) {
    append_length(input, key.size());
    input += key;
    append_length(input, value.size());
    input += value;
  }
  const std::string digest = crypto::sha256(input);
  auto derived = crypto::hkdf_sha256(digest, process_key(), kFingerprintLabel, 32);
  // There is no fallback value, because a shared one would make different environments look equal.
  if (!derived) std::abort();
  return text::hex_lower(*derived);
}

void annotate_provenance(EnvProvenance& provenance, const std::optional<std::string>& personal_source,
                         const TeamSources& team_sources) {
  switch (provenance.scope) {
    case EnvScope::Personal:
      provenance.source = personal_source;
      return;
    case EnvScope::Team: {
      // Clearing first keeps a source from an earlier annotation from surviving when the lookup
      // finds nothing.
      provenance.source.reset();
      if (team_sources.empty()) return;
      // An alias is looked up under the key it was made from: "API_KEY" made from "api_key" uses
      // the source of "api_key".
      auto it = team_sources.find(provenance.alias_of.value_or(provenance.key));
      if (it != team_sources.end()) provenance.source = it->second;
      return;
    }
    case EnvScope::System:
      provenance.source.reset();
      return;
  }
}

}  // namespace quorval::runtime_env::resolved_env
