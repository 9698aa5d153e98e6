// Cold start of `keshd --version` next to /bin/true, in the same run.
#include <benchmark/benchmark.h>

#include "quorval/testing/subprocess.hpp"

namespace {

void run_program(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) {
    auto result = quorval::testing::run(argv);
    if (result.exit_code != 0) state.SkipWithError("program failed");
  }
}

void BM_BinTrue(benchmark::State& state) { run_program(state, {"/bin/true"}); }
void BM_KeshdVersion(benchmark::State& state) { run_program(state, {KESHD_BINARY, "--version"}); }

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeshdVersion)->Unit(benchmark::kMillisecond);

}  // namespace
