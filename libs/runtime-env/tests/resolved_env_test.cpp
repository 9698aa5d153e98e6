/*
 * Checks how personal, team and system values merge into one snapshot and what is derived from it.
 * resolve_runtime_env lays the layers over each other, adds upper-case aliases and then
 * dot-to-underscore aliases, and records where each binding came from and which claims lost. Other
 * tests cover the fingerprint of the bindings, the file sources added to a snapshot afterwards,
 * and the report of keys already set on the host. The last test runs the full assembly, which also
 * writes a team provider entry to disk.
 */
#include "quorval/runtime_env/resolved_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quorval/runtime_env/config_store.hpp"
#include "quorval/runtime_env/merge.hpp"
#include "quorval/runtime_env/runtime_env.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::runtime_env::resolved_env {
namespace {

using Kind = EnvBindingKind;

// The two empty fields are alias_of and source, so these expectations fit a direct binding in a
// snapshot that has not been annotated yet.
EnvProvenance direct(std::string key, EnvScope scope, Kind kind) {
  return {std::move(key), {}, {}, scope, kind};
}
EnvProvenance alias(std::string key, std::string of, EnvScope scope, Kind kind) {
  return {std::move(key), std::move(of), {}, scope, kind};
}

TEST(ResolveRuntimeEnv, LaterLayerWinsAndTheLoserIsRecorded) {
  const auto snapshot = resolve_runtime_env({{"K", "p"}}, {{"K", "t"}}, {});
  EXPECT_EQ(snapshot.bindings, (EnvMap{{"K", "t"}}));
  ASSERT_EQ(snapshot.overrides.size(), 1u);
  // The loser comes before the winner, and the last flag is false because both sides are direct
  // bindings, not aliases.
  EXPECT_EQ(snapshot.overrides[0], (EnvOverride{"K", direct("K", EnvScope::Personal, Kind::Personal),
                                                direct("K", EnvScope::Team, Kind::Team), false}));
  EXPECT_TRUE(snapshot.unresolved.empty());
}

TEST(ResolveRuntimeEnv, UpperCaseAndDotAliases) {
  const auto snapshot = resolve_runtime_env({}, {{"api.key", "v"}}, {});
  EXPECT_EQ(snapshot.bindings,
            (EnvMap{{"API.KEY", "v"}, {"API_KEY", "v"}, {"api.key", "v"}, {"api_key", "v"}}));
  // The upper-case pass turns api.key into API.KEY, then the dot pass runs over both. API_KEY is
  // therefore recorded as an alias of API.KEY and not of the original api.key.
  EXPECT_EQ(snapshot.provenance, (std::vector<EnvProvenance>{
                                     alias("API.KEY", "api.key", EnvScope::Team, Kind::UppercaseAlias),
                                     alias("API_KEY", "API.KEY", EnvScope::Team, Kind::DotAlias),
                                     direct("api.key", EnvScope::Team, Kind::Team),
                                     alias("api_key", "api.key", EnvScope::Team, Kind::DotAlias),
                                 }));
  EXPECT_TRUE(snapshot.overrides.empty());
}

TEST(ResolveRuntimeEnv, AliasNeverReplacesABinding) {
  const auto snapshot = resolve_runtime_env({{"FOO", "1"}}, {{"foo", "2"}}, {});
  EXPECT_EQ(snapshot.bindings, (EnvMap{{"FOO", "1"}, {"foo", "2"}}));
  ASSERT_EQ(snapshot.overrides.size(), 1u);
  // Team is the later layer, yet its alias FOO loses to the personal binding FOO, because an alias
  // may only fill a free name. The refused alias is recorded as the overridden side, with the
  // collision flag set.
  EXPECT_EQ(snapshot.overrides[0],
            (EnvOverride{"FOO", alias("FOO", "foo", EnvScope::Team, Kind::UppercaseAlias),
                         direct("FOO", EnvScope::Personal, Kind::Personal), true}));
}

TEST(ResolveRuntimeEnv, TwoAliasesOfOneNameKeepTheLater) {
  // x.y_z and x_y.z both become x_y_z in the dot pass; the later one (in key order) stays.
  const auto snapshot = resolve_runtime_env({}, {{"x.y_z", "first"}, {"x_y.z", "second"}}, {});
  // "." sorts before "_", so x.y_z is handled first and x_y.z then replaces its alias. Between two
  // aliases the later wins, unlike an alias against a direct binding.
  EXPECT_EQ(snapshot.bindings.at("x_y_z"), "second");
  EXPECT_EQ(snapshot.provenance_of("x_y_z")->alias_of, "x_y.z");
  EXPECT_EQ(snapshot.bindings.at("X_Y_Z"), "second");
  EXPECT_EQ(snapshot.provenance_of("X_Y_Z")->alias_of, "X_Y.Z");
  ASSERT_EQ(snapshot.overrides.size(), 2u);
  // Upper-case letters sort before lower-case ones, so the X_Y_Z collision comes first and x_y_z
  // second.
  EXPECT_EQ(snapshot.overrides[0],
            (EnvOverride{"X_Y_Z", alias("X_Y_Z", "X.Y_Z", EnvScope::Team, Kind::DotAlias),
                         alias("X_Y_Z", "X_Y.Z", EnvScope::Team, Kind::DotAlias), true}));
  EXPECT_EQ(snapshot.overrides[1].key, "x_y_z");
  EXPECT_TRUE(snapshot.overrides[1].alias_collision);
}

TEST(ResolveRuntimeEnv, SystemValuesOnlyWhenNotEmpty) {
  // An empty string is treated like an absent value, so no system key is bound at all.
  const auto none = resolve_runtime_env({}, {}, {"", "", std::string(""), std::nullopt});
  EXPECT_TRUE(none.bindings.empty());

  const auto some =
      resolve_runtime_env({{"actor_id", "mine"}}, {}, {"a1", "Ann", std::string("tok"), std::nullopt});
  // The lower-case names are the system bindings and the upper-case ones their aliases. The
  // personal actor_id "mine" gives way to "a1", which is the single override checked below.
  EXPECT_EQ(some.bindings, (EnvMap{{"ACTOR_ID", "a1"},
                                   {"DISPLAY_NAME", "Ann"},
                                   {"QV_GATEWAY_TOKEN", "tok"},
                                   {"actor_id", "a1"},
                                   {"display_name", "Ann"},
                                   {"qv_gateway_token", "tok"}}));
  EXPECT_EQ(some.provenance_of("ACTOR_ID")->scope, EnvScope::System);
  ASSERT_EQ(some.overrides.size(), 1u);
  EXPECT_EQ(some.overrides[0].winner.scope, EnvScope::System);
}

TEST(ResolveRuntimeEnv, EveryBindingHasOneProvenance) {
  EnvMap personal, team;
  for (int i = 0; i < 50; ++i) {
    personal["p.key" + std::to_string(i)] = "v";
    // Both kinds of collision arise: for odd i the upper-case alias of p.key1 meets the direct
    // P.KEY1, and for even i the dot alias of p.key0 meets the direct p_key0.
    team[(i % 2 ? "P.KEY" : "p_key") + std::to_string(i)] = "w";
  }
  const auto snapshot = resolve_runtime_env(personal, team, {"a", "b", std::string("c"), std::nullopt});
  ASSERT_EQ(snapshot.provenance.size(), snapshot.bindings.size());
  for (const auto& p : snapshot.provenance)
    EXPECT_TRUE(snapshot.bindings.contains(p.key)) << p.key;
  EXPECT_TRUE(std::is_sorted(snapshot.provenance.begin(), snapshot.provenance.end(),
                             [](const EnvProvenance& a, const EnvProvenance& b) { return a.key < b.key; }));
  EXPECT_TRUE(std::is_sorted(snapshot.overrides.begin(), snapshot.overrides.end(),
                             [](const EnvOverride& a, const EnvOverride& b) { return a.key < b.key; }));
}

TEST(Fingerprint, EqualMapsEqualTextDifferentMapsDifferentText) {
  const EnvMap a{{"A", "1"}, {"B", "2"}};
  const std::string fingerprint = fingerprint_bindings(a);
  // 64 hexadecimal digits stand for 256 bits.
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The order in which entries are listed must not change the text.
  EXPECT_EQ(fingerprint_bindings(EnvMap{{"B", "2"}, {"A", "1"}}), fingerprint);
  EXPECT_NE(fingerprint_bindings(EnvMap{{"A", "1"}, {"B", "3"}}), fingerprint);
  // Length prefixes keep a=bc and ab=c apart.
  EXPECT_NE(fingerprint_bindings(EnvMap{{"a", "bc"}}), fingerprint_bindings(EnvMap{{"ab", "c"}}));
  // An empty map still gives a text of full length, not an empty string.
  EXPECT_EQ(fingerprint_bindings({}).size(), 64u);
  EXPECT_EQ(resolve_runtime_env(a, {}, {}).fingerprint, fingerprint);
}

TEST(Fingerprint, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed; i
    // is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { results[i] = fingerprint_bindings({{"K", "V"}}); });
  }
  for (auto& thread : threads)
    thread.join();
  for (const auto& result : results)
    EXPECT_EQ(result, results[0]);
}

TEST(Fingerprint, KeyDiffersBetweenProcesses) {
  // The test program itself prints a fingerprint in two separate runs.
  const char* self = std::getenv("QV_FINGERPRINT_CHILD");
  // This branch runs in the child process. It exits before gtest can print a result, which leaves
  // the fingerprint as the last line of output.
  if (self != nullptr) {
    std::printf("%s\n", fingerprint_bindings({{"K", "V"}}).c_str());
    std::exit(0);
  }
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::RunOptions options;
  options.env["QV_FINGERPRINT_CHILD"] = "1";
  // The filter keeps the child to this one test, so no other test adds to its output.
  const std::vector<std::string> argv{exe, "--gtest_filter=Fingerprint.KeyDiffersBetweenProcesses"};
  const auto first = testing::run(argv, options);
  const auto second = testing::run(argv, options);
  ASSERT_EQ(first.exit_code, 0);
  ASSERT_EQ(second.exit_code, 0);
  // The search starts at size - 2 to step over the final newline, which stays in the result: 64
  // digits plus "\n" make the 65 checked below.
  const auto line = [](const std::string& out) { return out.substr(out.rfind('\n', out.size() - 2) + 1); };
  EXPECT_EQ(line(first.out).size(), 65u);
  // The key differs from process to process, so fingerprints can be compared only within one
  // process and are of no use once stored.
  EXPECT_NE(line(first.out), line(second.out));
}

TEST(Annotate, SourcesByScope) {
  auto snapshot =
      resolve_runtime_env({{"P", "1"}}, {{"t.k", "2"}, {"OTHER", "3"}}, {"a1", "", std::nullopt, {}});
  snapshot.annotate_sources("/home/.quorval/secrets/personal-secrets.json.enc",
                            {{"t.k", "/ws/quorval-team/_secrets/t.k.json"}});
  EXPECT_EQ(snapshot.provenance_of("P")->source, "/home/.quorval/secrets/personal-secrets.json.enc");
  EXPECT_EQ(snapshot.provenance_of("t.k")->source, "/ws/quorval-team/_secrets/t.k.json");
  EXPECT_EQ(snapshot.provenance_of("T_K")->source, std::nullopt);  // alias of T.K, which has no source
  // T.K is an alias of t.k, so one step through alias_of reaches the source map. For T_K that step
  // ends at T.K, and the chain is not followed further.
  EXPECT_EQ(snapshot.provenance_of("T.K")->source, "/ws/quorval-team/_secrets/t.k.json");
  // A team key missing from the source map gets no source; it does not fall back to the personal
  // file.
  EXPECT_EQ(snapshot.provenance_of("OTHER")->source, std::nullopt);
  EXPECT_EQ(snapshot.provenance_of("actor_id")->source, std::nullopt);

  EnvProvenance team = direct("X", EnvScope::Team, Kind::Team);
  // Annotating replaces the old source even when nothing is found, so a stale path does not
  // survive.
  team.source = "stale";
  annotate_provenance(team, "p", {});
  EXPECT_EQ(team.source, std::nullopt);
}

TEST(Annotate, OverridesAreAnnotatedToo) {
  auto snapshot = resolve_runtime_env({{"K", "p"}}, {{"K", "t"}}, {});
  snapshot.annotate_sources("personal-file", {{"K", "team-file"}});
  // Each side takes its source from its own scope, so the loser still points at the personal file
  // although the key now belongs to the team.
  EXPECT_EQ(snapshot.overrides[0].overridden.source, "personal-file");
  EXPECT_EQ(snapshot.overrides[0].winner.source, "team-file");
}

TEST(HostShadowed, ReportsExactAndUpperCaseMatches) {
  testing::TempHome home;
  home.set_env("QV_SHADOW_A", "1");
  // An exact match is reported as the bare key; a match found only after upper-casing also names
  // the host variable.
  EXPECT_EQ(merge::host_shadowed_env_keys({{"qv_shadow_a", "x"}, {"NOT_ON_HOST_XYZ", "y"}}),
            std::vector<std::string>{"qv_shadow_a (host has QV_SHADOW_A)"});
  // Both keys lead to the same host variable, which is reported once, under the exact name.
  EXPECT_EQ(merge::host_shadowed_env_keys({{"QV_SHADOW_A", "x"}, {"qv_shadow_a", "y"}}),
            std::vector<std::string>{"QV_SHADOW_A"});

  EnvMap many;
  for (int i = 0; i < 10; ++i) {
    home.set_env("QV_SHADOW_" + std::to_string(i), "1");
    many["QV_SHADOW_" + std::to_string(i)] = "v";
  }
  const auto reported = merge::host_shadowed_env_keys(many);
  // Ten keys are shadowed but only the first eight in key order are reported.
  EXPECT_EQ(reported, (std::vector<std::string>{"QV_SHADOW_0", "QV_SHADOW_1", "QV_SHADOW_2", "QV_SHADOW_3",
                                                "QV_SHADOW_4", "QV_SHADOW_5", "QV_SHADOW_6", "QV_SHADOW_7"}));
  // An environment variable name can be neither empty nor contain "=", so such keys match nothing.
  EXPECT_TRUE(merge::host_shadowed_env_keys({{"A=B", "x"}, {"", "y"}}).empty());
}

TEST(Assemble, KeepsTheProviderEntryInStep) {
  testing::TempHome home;
  using team_provider::ManagedLlmState;
  auto assembled = assemble_runtime_env_with_personal(
      {{"MINE", "1"}}, {}, {"a1", "", std::string("tok-9"), std::string("https://gw/v1")},
      ManagedLlmState::enabled({"Team AI", "https://ai/v1", {}}));
  ASSERT_TRUE(assembled.has_value());
  EXPECT_EQ(assembled->env, assembled->snapshot.bindings);
  EXPECT_EQ(assembled->env.at("qv_gateway_token"), "tok-9");
  auto entry = team_provider::read_global_team_provider();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)["options"]["baseURL"], "https://gw/v1");
  EXPECT_EQ((*entry)["options"]["apiKey"], "tok-9");

  std::filesystem::remove(config_store::providers_config_path());
  // A directory at the file's path makes reading fail whatever the permissions are. The old file
  // has to go first, since a directory cannot be created over it. Assembly must pass this error up
  // even with no values and the provider disabled.
  std::filesystem::create_directories(config_store::providers_config_path());  // unreadable file
  auto failed = assemble_runtime_env_with_personal({}, {}, {}, ManagedLlmState::disabled());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "io: Is a directory (os error 21)");
}

}  // namespace
}  // namespace quorval::runtime_env::resolved_env
