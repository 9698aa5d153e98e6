// Cold start of `keshd --version` and `keshd status` next to /bin/true, in
// the same run. `status` runs against a throw-away home with no daemon.
#include <benchmark/benchmark.h>

#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace {

void run_program(benchmark::State& state, std::vector<std::string> argv) {
  quorval::testing::TempHome home;
  for (auto _ : state) {
    auto result = quorval::testing::run(argv);
    if (result.exit_code != 0) state.SkipWithError("program failed");
  }
}

void BM_BinTrue(benchmark::State& state) {
  run_program(state, {"/bin/true"});
}
void BM_KeshdVersion(benchmark::State& state) {
  run_program(state, {KESHD_BINARY, "--version"});
}
void BM_KeshdStatus(benchmark::State& state) {
  run_program(state, {KESHD_BINARY, "status"});
}

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeshdVersion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeshdStatus)->Unit(benchmark::kMillisecond);

}  // namespace
