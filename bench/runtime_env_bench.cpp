// Resolving an agent runtime's environment: three layers, aliases and the
// fingerprint, as every runtime start and host reuse check does.

#include <benchmark/benchmark.h>

#include <string>

#include "quorval/runtime_env/resolved_env.hpp"

namespace {

using quorval::runtime_env::EnvMap;
namespace resolved_env = quorval::runtime_env::resolved_env;

// About 200 variables: personal and team layers that overlap, with the mixed
// case and dotted names that produce aliases, plus the system values.
struct Layers {
  EnvMap personal;
  EnvMap team;
  resolved_env::SystemEnvContext system{"actor-1", "Ann", std::string("gateway-token"), std::nullopt};
};

Layers make_layers() {
  Layers layers;
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    layers.personal[(i % 3 == 0 ? "personal.key_" : "PERSONAL_KEY_") + n] = "sk-personal-value-" + n;
  }
  for (int i = 0; i < 97; ++i) {
    const std::string n = std::to_string(i);
    // Every tenth team key overrides a personal one.
    const std::string key =
        i % 10 == 0 ? "PERSONAL_KEY_" + std::to_string(i + 1) : (i % 2 ? "team.api_" : "TEAM_API_") + n;
    layers.team[key] = "team-secret-value-" + n;
  }
  return layers;
}

void BM_ResolveRuntimeEnv(benchmark::State& state) {
  const Layers layers = make_layers();
  for (auto _ : state) {
    auto snapshot = resolved_env::resolve_runtime_env(layers.personal, layers.team, layers.system);
    benchmark::DoNotOptimize(snapshot.fingerprint);
  }
  state.counters["inputs"] = static_cast<double>(layers.personal.size() + layers.team.size() + 3);
  state.counters["bindings"] = static_cast<double>(
      resolved_env::resolve_runtime_env(layers.personal, layers.team, layers.system).bindings.size());
}
BENCHMARK(BM_ResolveRuntimeEnv);

void BM_FingerprintBindings(benchmark::State& state) {
  const Layers layers = make_layers();
  const EnvMap bindings =
      resolved_env::resolve_runtime_env(layers.personal, layers.team, layers.system).bindings;
  for (auto _ : state)
    benchmark::DoNotOptimize(resolved_env::fingerprint_bindings(bindings));
}
BENCHMARK(BM_FingerprintBindings);

}  // namespace
