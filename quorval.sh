#!/usr/bin/env bash
# One entry point: run | test | build | bench
set -euo pipefail
cd "$(dirname "$0")"

die() { echo "quorval.sh: $*" >&2; exit 1; }
# The build's and the suite's parallelism: CMake's and CTest's own settings
# when given, else one job a core.
cores() { nproc 2>/dev/null || echo 4; }
build_jobs() { echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(cores)}"; }
test_jobs() { echo "${CTEST_PARALLEL_LEVEL:-$(cores)}"; }

bootstrap() { ./scripts/bootstrap || die "installing dependencies failed (scripts/bootstrap)"; }
# The pinned Node.js and coding agent the agent-host tests and benchmarks run
# (installed once per machine into a cache).
agent_toolchain() { ./scripts/pi-toolchain >/dev/null || die "installing the agent toolchain failed (scripts/pi-toolchain)"; }

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null || die "configuring ($preset) failed"
  cmake --build --preset "$preset" -j "$(build_jobs)" || die "build ($preset) failed"
}

verb=${1:-}
shift || true
case "$verb" in
  run)
    bootstrap
    build dev
    exec build/dev/apps/daemon/keshd start "$@"
    ;;
  build)
    bootstrap
    build "${1:-dev}"
    ;;
  test)
    preset=${1:-dev}
    bootstrap
    agent_toolchain
    build "$preset"
    ctest --preset "$preset" -j "$(test_jobs)" || die "tests ($preset) failed"
    ;;
  bench)
    bootstrap
    agent_toolchain
    build bench
    for b in build/bench/bench/*_bench; do
      [[ -x "$b" ]] || continue
      echo "== $(basename "$b")"
      "$b" "$@" || die "benchmark $(basename "$b") failed"
    done
    ;;
  *)
    echo "usage: ./quorval.sh run|test [dev|asan]|build [preset]|bench [benchmark flags]" >&2
    exit 2
    ;;
esac
