#pragma once

// What the host-record tests share: a backend's shared state on an
// io_context the test drives, session routes whose frames land in runtime
// channels the test reads, a host client over a pipe the test reads, and
// the fake agent host wired as the pool wires a real one (its output read by
// the reader task, every record handed to dispatch_host_record, the end of
// its output to host_output_ended).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_pi_host.hpp"
#include "platform/piped_child.hpp"
#include "runtime/events/frame.hpp"
#include "runtime/events/sink.hpp"
#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/host_output.hpp"
#include "runtime/pi_rpc/host_records.hpp"
#include "runtime/pi_rpc/line_reader.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc::testing {

namespace asio = boost::asio;
using runtime::events::AcpEventFrame;
using runtime::events::EventReceiver;

inline process::PoolKey test_key(std::string worktree = "/work/tree") {
  return process::PoolKey{.env_fingerprint = "fp", .worktree = std::move(worktree), .domain = {}};
}

inline Json json(const char* text) {
  return Json::parse(text);
}

// A client whose host is a pipe: what the client writes, the test reads.
struct PipeHost {
  std::shared_ptr<PiClient> client;
  quorval::fileio::UniqueFd read_end;

  // Every whole line written so far, parsed.
  std::vector<Json> lines() {
    std::string bytes;
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    pending += bytes;
    std::vector<Json> out;
    for (std::size_t feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
      out.push_back(Json::parse(pending.substr(0, feed)));
      pending.erase(0, feed + 1);
    }
    return out;
  }

  std::string pending;
};

inline PipeHost pipe_host(const asio::any_io_executor& executor) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  PipeHost host;
  host.read_end = quorval::fileio::UniqueFd(fds[0]);
  host.client = PiClient::create(executor, quorval::fileio::UniqueFd(fds[1]));
  return host;
}

// A live process for a host record that only has to be alive (the pool drops
// dead hosts); its client is whatever the test gives.
inline std::shared_ptr<process::PiProcess> idle_process(
    std::shared_ptr<PiClient> client, process::PiSessionMode mode = process::PiSessionMode::Host) {
  auto child = platform::PipedChild::spawn({.argv = {"/bin/sleep", "3600"}, .environment = {}});
  if (!child) throw std::runtime_error("spawn sleep: " + child.error().message());
  return std::make_shared<process::PiProcess>(
      process::PiProcess::Init{.generation_id = "pi-test", .client = std::move(client), .mode = mode},
      std::move(*child));
}

class Backend {
 public:
  Backend() : shared(std::make_shared<Shared>(io.get_executor())) {}
  ~Backend() {
    // Ends the tasks still parked (sink forwarders, readers) with the test.
    shared->routes.clear();
    io.restart();
    io.poll();
  }

  // A route for `id` served by the host of `key`; the runtime's end of its frames.
  EventReceiver attach(const std::string& id, const process::PoolKey& key,
                       const std::function<void(Route&)>& tweak = {}) {
    auto [sender, receiver] = runtime::events::runtime_event_channel();
    Route route{.host_key = key,
                .session_path = {},
                .reply_to = {},
                .requester_actor_id = {},
                .translation = {},
                .completed_leaf_id = {},
                .events = runtime::events::EventSink::forward_to(io.get_executor(), std::move(sender))};
    if (tweak) tweak(route);
    std::lock_guard lock(shared->routes_mutex);
    shared->routes.insert_or_assign(id, std::move(route));
    return std::move(receiver);
  }

  Route& route(const std::string& id) { return shared->routes.at(id); }

  // Runs `body` on the io_context until it returns; other tasks pause with it.
  void run(asio::awaitable<void> body) {
    std::exception_ptr failure;
    bool finished = false;
    io.restart();
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
      failure = error;
      finished = true;
      io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(finished);
  }

  // One record through the routing, answered on `client`.
  void dispatch(Json record, std::shared_ptr<PiClient> client = nullptr,
                const process::PoolKey& key = test_key()) {
    run(dispatch_host_record(shared, key, std::move(client), std::move(record)));
  }

  // Every frame the runtime has received so far.
  std::vector<AcpEventFrame> frames(EventReceiver& receiver) {
    io.restart();
    io.poll();
    std::vector<AcpEventFrame> out;
    while (auto frame = receiver.try_receive())
      out.push_back(std::move(*frame));
    return out;
  }

  asio::io_context io;
  std::shared_ptr<Shared> shared;
};

// The next frame, or none when the channel closed or nothing came within a
// minute (a hang guard, not a speed check).
inline asio::awaitable<std::optional<AcpEventFrame>> next_frame(EventReceiver& receiver) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::minutes(1));
  auto got = co_await (receiver.receive() || guard.async_wait(asio::use_awaitable));
  if (got.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

// Waits (a minute at most) until `done` holds; false when it never did.
inline asio::awaitable<bool> eventually(std::function<bool()> done) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 6000; ++i) {
    if (done()) co_return true;
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return done();
}

inline asio::awaitable<void> drain_lines(quorval::fileio::UniqueFd fd) {
  LineReader reader(co_await asio::this_coro::executor, std::move(fd));
  while (true) {
    LineRead read = co_await reader.next();
    if (read.kind == LineRead::Kind::end || read.kind == LineRead::Kind::error) co_return;
  }
}

struct FakeHostOptions {
  bool legacy = false;
  std::filesystem::path session_dir;
  // The pool holds the host under the key (else only the test does).
  bool in_pool = true;
};

// The fake agent host, its output read by a reader task that hands each
// record to dispatch_host_record and the end of its output to
// host_output_ended, as the host launch does.
inline std::shared_ptr<process::PiProcess> start_fake_host(const std::shared_ptr<Shared>& shared,
                                                           const process::PoolKey& key,
                                                           const FakeHostOptions& options = {}) {
  std::vector<std::string> argv = {"/usr/bin/node", keshd::testing::fake_pi_host_script().string()};
  if (options.legacy) argv.insert(argv.end(), {"--mode", "rpc"});
  if (!options.session_dir.empty()) argv.insert(argv.end(), {"--session-dir", options.session_dir.string()});
  const char* tmp = std::getenv("TMPDIR");
  auto child = platform::PipedChild::spawn(
      {.argv = argv, .environment = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp && *tmp ? tmp : "/tmp"}}});
  if (!child) throw std::runtime_error("spawn fake host: " + child.error().message());
  auto client = PiClient::create(shared->executor, child->take_stdin());
  quorval::fileio::UniqueFd out = child->take_stdout();
  quorval::fileio::UniqueFd err = child->take_stderr();
  const auto mode = options.legacy ? process::PiSessionMode::LegacyRpc : process::PiSessionMode::Host;
  auto host = std::make_shared<process::PiProcess>(
      process::PiProcess::Init{.generation_id = "pi-fake", .client = client, .mode = mode},
      std::move(*child));
  if (options.in_pool) shared->pool.insert(key, host);

  std::weak_ptr<process::PiProcess> weak = host;
  HostOutputHandlers handlers{
      .on_record = [shared, key, client](Json record) -> asio::awaitable<void> {
        co_await dispatch_host_record(shared, key, client, std::move(record));
      },
      .on_end =
          [shared, key, weak, client](std::optional<std::error_code> error) {
            host_output_ended(shared, key, weak, client, error);
          },
  };
  asio::co_spawn(shared->executor, read_host_output(std::move(out), client, std::move(handlers)),
                 asio::detached);
  // Standard error is drained so the host never blocks on it.
  asio::co_spawn(shared->executor, drain_lines(std::move(err)), asio::detached);
  return host;
}

}  // namespace keshd::runtime::pi_rpc::testing
