#pragma once

// Hosts for the backend's tests: the fake agent host started the way the
// pool starts one (a PiProcess around the child, its client on standard
// input, the output reader on standard output) and put into a backend's
// pool under a key. The host echoes every line it reads, so a test sees
// the exact commands the backend sent, in order.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_pi_host.hpp"
#include "runtime/events/frame.hpp"
#include "runtime/pi_rpc/host_output.hpp"
#include "runtime/pi_rpc/pool_fingerprint.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::testing {

struct RigHost {
  std::shared_ptr<runtime::pi_rpc::process::PiProcess> process;
  // Every command line the host read, parsed.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<runtime::pi_rpc::Json>> inputs =
      std::make_shared<std::vector<runtime::pi_rpc::Json>>();

  std::vector<runtime::pi_rpc::Json> sent() const {
    std::lock_guard lock(*mutex);
    return *inputs;
  }
  std::vector<std::string> sent_types() const {
    std::vector<std::string> types;
    for (const auto& line : sent())
      types.push_back(line.value("type", ""));
    return types;
  }
  void forget_sent() const {
    std::lock_guard lock(*mutex);
    inputs->clear();
  }
};

inline RigHost start_rig_host(const boost::asio::any_io_executor& executor, bool legacy,
                              const std::filesystem::path& session_dir,
                              std::vector<std::string> faults = {}) {
  using namespace runtime::pi_rpc;
  std::vector<std::string> argv = {"/usr/bin/node", fake_pi_host_script().string(),
                                   "--session-dir", session_dir.string(),
                                   "--fault",       "echo-input"};
  if (legacy) argv.insert(argv.end(), {"--mode", "rpc"});
  for (const std::string& fault : faults)
    argv.insert(argv.end(), {"--fault", fault});
  auto child = platform::PipedChild::spawn({.argv = argv, .environment = {{"PATH", "/usr/bin:/bin"}}});
  if (!child) {
    ADD_FAILURE() << "fake host: " << child.error().message();
    return {};
  }
  auto client = PiClient::create(executor, child->take_stdin());
  auto out = child->take_stdout();
  RigHost rig;
  rig.process = std::make_shared<process::PiProcess>(
      process::PiProcess::Init{
          .generation_id = "pi-00000000-0000-4000-8000-000000000001",
          .fingerprint = pool_fingerprint(),
          .launch_summary = "fake",
          .env = {},
          .client = client,
          .mode = legacy ? process::PiSessionMode::LegacyRpc : process::PiSessionMode::Host},
      std::move(*child));
  HostOutputHandlers handlers{
      .on_record = [rig](Json record) -> boost::asio::awaitable<void> {
        if (record.is_object() && record.value("type", "") == "host_input") {
          std::lock_guard lock(*rig.mutex);
          rig.inputs->push_back(Json::parse(record.value("line", "null")));
        }
        co_return;
      },
      .on_end = [client](std::optional<std::error_code>) { client->fail_all_pending(); },
  };
  boost::asio::co_spawn(executor, read_host_output(std::move(out), client, std::move(handlers)),
                        boost::asio::detached);
  return rig;
}

// Runs the test body to its end; whatever it left running (hosts, sinks,
// the reaper's timer) is then stopped with the io_context.
template <class Body>
void run_rig(Body body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr error) {
    failure = error;
    done = true;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done);
}

// The next frame, or none after the failure guard.
inline boost::asio::awaitable<std::optional<runtime::events::AcpEventFrame>> next_frame(
    runtime::events::EventReceiver& events, std::chrono::seconds guard = std::chrono::seconds(20)) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, guard);
  auto result = co_await (events.receive() || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

}  // namespace keshd::testing
