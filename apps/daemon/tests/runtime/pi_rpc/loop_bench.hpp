#pragma once

// A bench for the command loop: the backend's shared state with the loop
// running over a real command channel, and fake hosts (real Node.js
// processes over real pipes) wired the daemon's way: a PiProcess around each
// one, put into the pool under its key. Hosts run with "echo-input", so a
// test reads every line a host received, exactly as written, in order.
// Sessions are created on the host itself and routed by hand, with an event
// sink into a runtime channel the test reads.
//
// Use inside run_awaitable; drop the bench before the coroutine ends (its
// sender going ends the loop, and with it the hosts).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_pi_host.hpp"
#include "runtime/backend/command.hpp"
#include "runtime/events/frame.hpp"
#include "runtime/events/sink.hpp"
#include "runtime/pi_rpc/command_loop.hpp"
#include "runtime/pi_rpc/pool_fingerprint.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/shared.hpp"
#include "core/sync/oneshot.hpp"

namespace keshd::runtime::pi_rpc::testing {

namespace asio = boost::asio;
using keshd::testing::FakePiHost;
using keshd::testing::FakePiHostOptions;
using process::PiSessionMode;

inline asio::awaitable<asio::any_io_executor> current_executor() {
  co_return co_await asio::this_coro::executor;
}

// The "id" of a request line a host received.
inline std::string id_of(const std::string& line) {
  const Json parsed = Json::parse(line);
  return parsed.value("id", "");
}

// One fake host in the pool.
class TestHost {
 public:
  TestHost(const asio::any_io_executor& executor, process::PoolKey key, PiSessionMode mode,
           std::vector<std::string> faults)
      : key_(std::move(key)) {
    faults.push_back("echo-input");
    FakePiHostOptions options{.legacy = mode == PiSessionMode::LegacyRpc, .faults = std::move(faults)};
    fake_ = std::make_unique<FakePiHost>(executor, options);
    process::PiProcess::Init init{.generation_id = "pi-" + key_.worktree,
                                  .fingerprint = keshd::testing::pool_fingerprint(),
                                  .client = fake_->client(),
                                  .mode = mode};
    process_ = std::make_shared<process::PiProcess>(std::move(init), std::move(fake_->child()));
  }

  const process::PoolKey& key() const { return key_; }
  const std::shared_ptr<process::PiProcess>& process() const { return process_; }
  const std::shared_ptr<PiClient>& client() const { return fake_->client(); }

  // The next line the host received.
  asio::awaitable<std::optional<std::string>> next_input() {
    while (inputs_.empty()) {
      const bool more = co_await pull();
      if (!more) co_return std::nullopt;
    }
    std::string line = std::move(inputs_.front());
    inputs_.pop_front();
    co_return line;
  }

  // The next output record of this type (other records are skipped).
  asio::awaitable<std::optional<Json>> next_record_of(std::string type) {
    for (;;) {
      while (!records_.empty()) {
        Json record = std::move(records_.front());
        records_.pop_front();
        if (record.value("type", "") == type) co_return record;
      }
      const bool more = co_await pull();
      if (!more) co_return std::nullopt;
    }
  }

  // Every line the host received since the last call, up to a "ping" the
  // test sends now (the host handles its input in order).
  asio::awaitable<std::vector<std::string>> inputs_until_ping() {
    Json ping = Json::object();
    ping["type"] = "ping";
    auto answered = co_await client()->request(std::move(ping));
    EXPECT_TRUE(answered.has_value()) << (answered ? "" : answered.error().message());
    std::vector<std::string> lines;
    for (;;) {
      std::optional<std::string> line = co_await next_input();
      if (!line) break;
      if (Json::parse(*line).value("type", "") == "ping") break;
      lines.push_back(std::move(*line));
    }
    co_return lines;
  }

  // A new session on the host, as the host names it, and its file.
  asio::awaitable<std::pair<std::string, std::string>> new_session() {
    Json create = Json::object();
    create["type"] = "new_session";
    auto created = co_await client()->request(std::move(create));
    EXPECT_TRUE(created.has_value());
    if (process_->mode() == PiSessionMode::Host) {
      const Json& data = (*created)["data"];
      co_return std::pair{data["sessionId"].get<std::string>(), data["sessionFile"].get<std::string>()};
    }
    Json state = Json::object();
    state["type"] = "get_state";
    auto answered = co_await client()->request(std::move(state));
    EXPECT_TRUE(answered.has_value());
    const std::string file = (*answered)["data"]["sessionFile"].get<std::string>();
    co_return std::pair{"pi:" + file, file};
  }

  // Waits until the host's output has ended (it exited or was killed).
  asio::awaitable<void> wait_for_exit() {
    for (;;) {
      const bool more = co_await pull();
      if (!more) co_return;
    }
  }

 private:
  // One more record from the host, sorted into inputs and the rest; false
  // once its output has ended.
  asio::awaitable<bool> pull() {
    std::optional<Json> record = co_await fake_->next_record();
    if (!record) co_return false;
    if (record->value("type", "") == "host_input")
      inputs_.push_back((*record)["line"].get<std::string>());
    else
      records_.push_back(std::move(*record));
    co_return true;
  }

  process::PoolKey key_;
  std::unique_ptr<FakePiHost> fake_;
  std::shared_ptr<process::PiProcess> process_;
  std::deque<std::string> inputs_;
  std::deque<Json> records_;
};

// A routed session and the runtime side of its events.
struct TestSession {
  std::string id;
  std::string file;
  runtime::events::EventReceiver frames;
  // A copy of the route's sink: frames sent through it come after the
  // route's own.
  std::optional<runtime::events::EventSink> sink;

  // A marker frame behind whatever the route sent: the next frame that is
  // not the marker is a frame the route sent first.
  void send_marker() {
    kesh::AcpEvent event;
    event.model = "marker";
    ASSERT_TRUE(sink->send(runtime::events::AcpEventFrame(id, event)));
  }
  // The frames the route sent before the marker.
  asio::awaitable<std::vector<runtime::events::AcpEventFrame>> frames_before_marker() {
    send_marker();
    std::vector<runtime::events::AcpEventFrame> out;
    for (;;) {
      std::optional<runtime::events::AcpEventFrame> frame = co_await frames.receive();
      if (!frame || frame->event.model == "marker") co_return out;
      out.push_back(std::move(*frame));
    }
  }
};

class LoopBench {
 public:
  explicit LoopBench(const asio::any_io_executor& executor)
      : executor_(executor), shared_(std::make_shared<Shared>(executor)) {
    auto [sender, receiver] = backend::command_channel();
    commands_ = std::move(sender);
    asio::co_spawn(executor, command_loop(shared_, std::move(receiver)), [](std::exception_ptr error) {
      if (error) ADD_FAILURE() << "the command loop threw";
    });
  }

  Shared& shared() { return *shared_; }
  const std::shared_ptr<Shared>& shared_ptr() { return shared_; }
  backend::CommandSender& commands() { return commands_; }

  // A host under a key of its own, in the pool.
  std::unique_ptr<TestHost> add_host(const std::string& worktree, PiSessionMode mode,
                                     std::vector<std::string> faults = {}) {
    process::PoolKey key{
        .env_fingerprint = "fp", .worktree = worktree, .domain = IsolationDomainKey::workspace("ws")};
    auto host = std::make_unique<TestHost>(executor_, std::move(key), mode, std::move(faults));
    shared_->pool.insert(host->key(), host->process());
    return host;
  }

  // A route for `session_id` on the host of `key`, with its runtime channel.
  TestSession route(const std::string& session_id, const std::string& file, const process::PoolKey& key) {
    auto [sender, receiver] = runtime::events::runtime_event_channel();
    runtime::events::EventSink sink = runtime::events::EventSink::forward_to(executor_, std::move(sender));
    {
      std::lock_guard lock(shared_->routes_mutex);
      shared_->routes.insert_or_assign(session_id,
                                       Route{.host_key = key, .session_path = file, .events = sink});
    }
    return TestSession{.id = session_id, .file = file, .frames = std::move(receiver), .sink = sink};
  }

  // A new session on the host, open there (or current) and routed.
  asio::awaitable<TestSession> open_session(TestHost& host) {
    auto [id, file] = co_await host.new_session();
    if (host.process()->mode() == PiSessionMode::Host) {
      std::lock_guard lock(host.process()->open_sessions_mutex);
      host.process()->open_sessions.insert_or_assign(id, process::PiProcess::Clock::now());
    } else {
      std::lock_guard lock(host.process()->current_session_mutex);
      host.process()->current_session = id;
    }
    co_return route(id, file, host.key());
  }

  void add_pending_permission(const std::string& request_id, const std::string& session_id,
                              std::optional<std::string> pattern = std::nullopt) {
    std::lock_guard lock(shared_->permissions_mutex);
    shared_->pending_permissions.insert_or_assign(request_id,
                                                  PendingPermission{session_id, std::move(pattern)});
  }
  void add_pending_question(const std::string& request_id, const std::string& session_id,
                            const std::string& call_id) {
    std::lock_guard lock(shared_->questions_mutex);
    shared_->pending_questions.insert_or_assign(request_id, PendingQuestion{session_id, call_id});
  }

  std::vector<std::string> pending_permission_ids() {
    std::lock_guard lock(shared_->permissions_mutex);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : shared_->pending_permissions)
      ids.push_back(id);
    return ids;
  }
  std::vector<std::string> pending_question_ids() {
    std::lock_guard lock(shared_->questions_mutex);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : shared_->pending_questions)
      ids.push_back(id);
    return ids;
  }
  std::optional<Route> route_of(const std::string& session_id) {
    std::lock_guard lock(shared_->routes_mutex);
    const auto it = shared_->routes.find(session_id);
    if (it == shared_->routes.end()) return std::nullopt;
    return it->second;
  }

  asio::awaitable<void> send(backend::AcpCommand command) {
    auto sent = co_await commands_.send(std::move(command));
    EXPECT_TRUE(sent.has_value()) << "the command loop has ended";
  }

  // Returns once the loop has handled every command sent before.
  asio::awaitable<void> barrier() {
    auto [done, reply] = core::sync::oneshot<std::monostate>();
    backend::Detach detach{.acp_session_id = "pi:barrier", .done = std::move(done)};
    co_await send(std::move(detach));
    auto handled = co_await reply.receive();
    EXPECT_TRUE(handled.has_value());
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  backend::CommandSender commands_;
};

}  // namespace keshd::runtime::pi_rpc::testing
