// The runtime manager with the coding-agent backend and the real agent
// (pinned Node.js and agent package, the host script and its extension; the
// host unsandboxed, the default), answered through the team provider by the
// loopback fake model server:
//
//   BM_FirstToken/cold   start_runtime_with_model on a fresh backend (so the
//                        agent host is spawned) until the first streamed
//                        Output event of the session's first prompt.
//   BM_FirstToken/warm   the same for another session on the host that is
//                        already running (one session stays attached to it).
//     Time column and first_token_ms: the start call to the first Output.
//     Counters besides: attach_ms (start_runtime_with_model alone),
//     prompt_to_token_ms (prompt sent to first Output), turn_ms (prompt sent
//     to Idle).
//   BM_HostMemory/N      N sessions attached to one host, each having run
//                        one turn: the resident memory (VmRSS) of the host's
//                        process group (node and anything it started), and
//                        of its largest member.
//
// Iteration counts are fixed, and time is taken by hand around each step
// (events are polled every millisecond). The toolchain is installed into the
// machine's cache on first use (scripts/pi-toolchain). The daemon's logging is
// kept to errors unless SPDLOG_LEVEL asks for more. Run with every other
// benchmark through `./quorval.sh bench`, or alone:
//   cmake --preset bench && cmake --build --preset bench --target runtime_bench
//   build/bench/bench/runtime_bench --benchmark_filter=FirstToken

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

#include "fakes/pi_toolchain.hpp"
#include "quorval/testing/fake_model_server.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/manager.hpp"
#include "runtime/pi_rpc/backend.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runtime = keshd::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorval::testing::FakeModelServer;
using quorval::testing::ModelReply;

constexpr int kTimedIterations = 5;
constexpr auto kTurnGuard = 90s;
constexpr auto kPollInterval = 1ms;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One timed start: where each step ended, relative to the call of
// start_runtime_with_model.
struct StartTiming {
  double attach_ms = 0;
  double first_token_ms = 0;  // from the start call
  double prompt_to_token_ms = 0;
  double turn_ms = 0;  // prompt sent to Idle
};

// A temporary keshd home whose daemon.toml names the pinned toolchain, the
// fake model server, and one io_context the backend runs on. The manager
// lives between start_backend() and stop_backend().
class Rig {
 public:
  // Empty when the rig is usable; else why not.
  std::string failure;

  Rig() {
    // The daemon's per-event log lines would bury the results; SPDLOG_LEVEL
    // brings them back.
    spdlog::set_level(spdlog::level::err);
    spdlog::cfg::load_env_levels();
    toolchain_ = keshd::testing::pi_toolchain(&failure);
    if (!failure.empty()) return;
    auto server = FakeModelServer::start();
    if (!server) {
      failure = "fake model server: " + server.error().message;
      return;
    }
    model_.emplace(std::move(*server));
    // The extension asks for a session title beside each first turn; it gets
    // its own short answer.
    model_->set_handler([](const quorval::testing::ModelRequest& request) -> std::optional<ModelReply> {
      if (request.body.find("Write a short session title") == std::string::npos) return std::nullopt;
      return ModelReply{.text = {"A session title"}};
    });
    model_->set_default(ModelReply{.text = {"Hello", " from", " the", " model"}});
    layout_.emplace(keshd::Layout::from_env());
    worktree_ = home_.home() / "work" / "repo";
    fs::create_directories(worktree_);
    fs::create_directories(layout_->daemon_toml().parent_path());
    std::ofstream toml(layout_->daemon_toml());
    toml << "[agents.pi]\nnode = \"" << toolchain_.node().string() << "\"\npackage_root = \""
         << toolchain_.package_root().string() << "\"\n";
    if (!toml.flush()) failure = "cannot write daemon.toml";
  }

  ~Rig() { stop_backend(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Runs `task` on the rig's io_context until it completes; the backend's
  // own tasks (command loop, host readers, reaper) run alongside it.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    while (!done)
      io_.run_one();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void run(asio::awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    while (!done)
      io_.run_one();
    if (error) std::rethrow_exception(error);
  }

  // A new manager over a new backend: its pool has no host yet.
  void start_backend() {
    stop_backend();
    auto backend = std::make_unique<runtime::pi_rpc::PiRpcBackend>(
        io_.get_executor(), runtime::pi_rpc::PiBackendOptions{.layout = *layout_});
    shared_ = backend->shared();
    manager_ = std::make_unique<runtime::RuntimeManager>(*layout_, runtime::default_launch_configs(), nullptr,
                                                         std::move(backend));
  }

  // Stops every host, as the daemon does when it exits, and drops the manager.
  void stop_backend() {
    if (!manager_) return;
    run(shut_down(*manager_));
    manager_.reset();
    shared_.reset();
  }

  runtime::RuntimeManager& manager() { return *manager_; }

  // Starts `session` and runs its first turn, timing each step; an error
  // message when a step fails.
  std::expected<StartTiming, std::string> timed_session(const std::string& session) {
    return run(timed_session_task(*manager_, start_of(session)));
  }

  // The pids of the live hosts.
  std::vector<std::uint32_t> host_pids() const {
    std::vector<std::uint32_t> pids;
    for (const auto& host : shared_->pool.live_hosts())
      if (auto pid = host->pid()) pids.push_back(*pid);
    return pids;
  }

 private:
  runtime::RuntimeStart start_of(std::string session) const {
    runtime::ExecutionContext context;
    context.worktree = worktree_;
    context.isolation = runtime::IsolationDomainKey::workspace("ws-1");
    const nlohmann::json provider = {{"name", "Team"},
                                     {"baseUrl", model_->base_url()},
                                     {"apiKeyEnv", "qv_api_key"},
                                     {"models", {{{"id", "m1"}, {"name", "Model One"}}}}};
    context.spawn_env.snapshot.bindings = {{"QUORVAL_TEAM_PROVIDER", provider.dump()},
                                           {"qv_api_key", "sk-bench-key"},
                                           {"PI_OFFLINE", "1"},
                                           {"PI_SKIP_VERSION_CHECK", "1"}};
    return runtime::RuntimeStart{.context = std::move(context),
                                 .session_id = std::move(session),
                                 .workspace_id = "ws-1",
                                 .model = "team/m1"};
  }

  static asio::awaitable<void> shut_down(runtime::RuntimeManager& manager) {
    auto locked = co_await manager.agent_backend()->lock();
    if (locked) co_await (*locked)->shutdown_for_exit();
  }

  static asio::awaitable<std::expected<StartTiming, std::string>> timed_session_task(
      runtime::RuntimeManager& manager, runtime::RuntimeStart start) {
    const std::string session = start.session_id;
    StartTiming timing;
    const auto begin = Clock::now();
    auto started = co_await manager.start_runtime_with_model(std::move(start));
    if (!started) co_return std::unexpected("start " + session + ": " + started.error().message());
    const auto attached = Clock::now();
    timing.attach_ms = ms_between(begin, attached);

    auto sent = co_await manager.send_prompt(session, "say hello", {});
    if (!sent) co_return std::unexpected("prompt " + session + ": " + sent.error().message());

    std::optional<Clock::time_point> first_token;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + kTurnGuard;
    while (Clock::now() < deadline) {
      for (auto& [id, frame] : manager.poll_events()) {
        if (id != session || !frame.event.event) continue;
        const auto& event = *frame.event.event;
        if (std::holds_alternative<kesh::AcpEvent::Output>(event) && !first_token) {
          first_token = Clock::now();
          timing.first_token_ms = ms_between(begin, *first_token);
          timing.prompt_to_token_ms = ms_between(attached, *first_token);
        }
        if (const auto* error = std::get_if<kesh::AcpEvent::Error>(&event))
          co_return std::unexpected("turn " + session + ": " + error->value.message);
        if (const auto* status = std::get_if<kesh::AcpEvent::StatusChange>(&event)) {
          if (status->value.old_status == kesh::AgentStatus::AGENT_STATUS_ACTIVE &&
              status->value.new_status == kesh::AgentStatus::AGENT_STATUS_IDLE) {
            if (!first_token) co_return std::unexpected("turn " + session + " ended without output");
            timing.turn_ms = ms_between(attached, Clock::now());
            co_return timing;
          }
        }
      }
      timer.expires_after(kPollInterval);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::unexpected("turn " + session + " did not end within the guard");
  }

  // Declared first so it is destroyed last, after the backend's tasks.
  asio::io_context io_;
  quorval::testing::TempHome home_;
  keshd::testing::PiToolchain toolchain_;
  std::optional<FakeModelServer> model_;
  std::optional<keshd::Layout> layout_;
  fs::path worktree_;
  std::shared_ptr<runtime::pi_rpc::Shared> shared_;
  std::unique_ptr<runtime::RuntimeManager> manager_;
};

// A "Vm...:  1234 kB" line of /proc/<pid>/status, in kB.
std::optional<std::uint64_t> status_kb(std::uint32_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream value(line.substr(key.size() + 1));
    std::uint64_t kb = 0;
    if (value >> kb) return kb;
  }
  return std::nullopt;
}

// The process group of a pid (field 5 of /proc/<pid>/stat, after the
// parenthesised command name, which may itself hold spaces or parentheses).
std::optional<std::uint32_t> process_group(std::uint32_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(stat_file, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::uint32_t ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return pgrp;
}

// Resident memory of a host: the sum over its process group (the host leads
// it) and its largest member, in kB.
struct HostRss {
  std::uint64_t group_kb = 0;
  std::uint64_t largest_kb = 0;
  int processes = 0;
};

HostRss host_rss(std::uint32_t leader) {
  HostRss rss;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (process_group(pid) != leader) continue;
    const auto kb = status_kb(pid, "VmRSS");
    if (!kb) continue;  // a zombie or a process that just ended
    rss.group_kb += *kb;
    rss.largest_kb = std::max(rss.largest_kb, *kb);
    ++rss.processes;
  }
  return rss;
}

// Averages of a timing over the timed iterations, as counters.
struct TimingSums {
  double attach_ms = 0, first_token_ms = 0, prompt_to_token_ms = 0, turn_ms = 0;
  void add(const StartTiming& t) {
    attach_ms += t.attach_ms;
    first_token_ms += t.first_token_ms;
    prompt_to_token_ms += t.prompt_to_token_ms;
    turn_ms += t.turn_ms;
  }
  void report(benchmark::State& state) const {
    const auto avg = benchmark::Counter::kAvgIterations;
    state.counters["attach_ms"] = benchmark::Counter(attach_ms, avg);
    state.counters["first_token_ms"] = benchmark::Counter(first_token_ms, avg);
    state.counters["prompt_to_token_ms"] = benchmark::Counter(prompt_to_token_ms, avg);
    state.counters["turn_ms"] = benchmark::Counter(turn_ms, avg);
  }
};

// Every iteration a new backend, so start_runtime_with_model spawns the host.
void BM_FirstTokenCold(benchmark::State& state) {
  Rig rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  // One untimed round brings the toolchain's files into the page cache.
  rig.start_backend();
  if (auto warmup = rig.timed_session("warmup"); !warmup) return state.SkipWithError(warmup.error().c_str());

  TimingSums sums;
  int round = 0;
  for (auto _ : state) {
    rig.start_backend();
    auto timing = rig.timed_session("cold-" + std::to_string(round++));
    if (!timing) return state.SkipWithError(timing.error().c_str());
    state.SetIterationTime(timing->first_token_ms / 1000.0);
    sums.add(*timing);
  }
  sums.report(state);
}

// One host stays up with a first session attached; every iteration starts
// another session on it.
void BM_FirstTokenWarm(benchmark::State& state) {
  Rig rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  rig.start_backend();
  if (auto first = rig.timed_session("resident"); !first) return state.SkipWithError(first.error().c_str());
  const auto hosts = rig.host_pids();

  TimingSums sums;
  int round = 0;
  for (auto _ : state) {
    auto timing = rig.timed_session("warm-" + std::to_string(round++));
    if (!timing) return state.SkipWithError(timing.error().c_str());
    state.SetIterationTime(timing->first_token_ms / 1000.0);
    sums.add(*timing);
  }
  if (rig.host_pids() != hosts) return state.SkipWithError("the sessions did not share the first host");
  sums.report(state);
}

// N sessions on one host, each after one turn; the resident memory then.
void BM_HostMemory(benchmark::State& state) {
  const auto sessions = static_cast<int>(state.range(0));
  Rig rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());

  double group_mib = 0, largest_mib = 0, processes = 0;
  int round = 0;
  for (auto _ : state) {
    rig.start_backend();
    const auto begin = Clock::now();
    for (int i = 0; i < sessions; ++i) {
      auto timing = rig.timed_session("r" + std::to_string(round) + "-s" + std::to_string(i));
      if (!timing) return state.SkipWithError(timing.error().c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    const auto pids = rig.host_pids();
    if (pids.size() != 1) return state.SkipWithError("expected every session on one host");
    const HostRss rss = host_rss(pids.front());
    group_mib += static_cast<double>(rss.group_kb) / 1024.0;
    largest_mib += static_cast<double>(rss.largest_kb) / 1024.0;
    processes += rss.processes;
    ++round;
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["sessions"] = sessions;
  state.counters["host_rss_MiB"] = benchmark::Counter(group_mib, avg);
  state.counters["node_rss_MiB"] = benchmark::Counter(largest_mib, avg);
  state.counters["host_processes"] = benchmark::Counter(processes, avg);
}

BENCHMARK(BM_FirstTokenCold)
    ->Name("BM_FirstToken/cold")
    ->Iterations(kTimedIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstTokenWarm)
    ->Name("BM_FirstToken/warm")
    ->Iterations(kTimedIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The time column is how long the N sessions took to start and run their turn.
BENCHMARK(BM_HostMemory)
    ->ArgName("sessions")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
