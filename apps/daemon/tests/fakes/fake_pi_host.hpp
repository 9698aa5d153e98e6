#pragma once

// The fake agent host (fake_pi_host.mjs, under /usr/bin/node) wired as the
// daemon wires a real one: a PiClient on its standard input, the host output
// reader on its standard output, and its standard error drained line by
// line. The records that the reader hands on (everything but responses) are
// queued for the test in order. Dropping the object kills the host; the
// reader then sees the end of the output and finishes on its own.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/piped_child.hpp"
#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/host_output.hpp"
#include "runtime/pi_rpc/line_reader.hpp"

namespace keshd::testing {

inline std::filesystem::path fake_pi_host_script() {
  return std::filesystem::path(QUORVAL_SOURCE_DIR) / "apps" / "daemon" / "tests" / "fakes" /
         "fake_pi_host.mjs";
}

struct FakePiHostOptions {
  // The single-session dialect ("--mode rpc").
  bool legacy = false;
  // Fault switches, as for "--fault" (see the script's header).
  std::vector<std::string> faults;
  // Where new session files go; empty: the script's default under TMPDIR.
  std::filesystem::path session_dir;
  runtime::pi_rpc::PiClientOptions client;
  runtime::pi_rpc::HostOutputOptions output;
};

class FakePiHost {
 public:
  using Json = runtime::pi_rpc::Json;

  FakePiHost(const boost::asio::any_io_executor& executor, const FakePiHostOptions& options)
      : shared_(std::make_shared<Shared>(executor)) {
    std::vector<std::string> argv = {"/usr/bin/node", fake_pi_host_script().string()};
    if (options.legacy) argv.insert(argv.end(), {"--mode", "rpc"});
    if (!options.session_dir.empty())
      argv.insert(argv.end(), {"--session-dir", options.session_dir.string()});
    for (const std::string& fault : options.faults)
      argv.insert(argv.end(), {"--fault", fault});
    auto child = platform::PipedChild::spawn(
        {.argv = argv, .environment = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", temp_dir()}}});
    if (!child) {
      ADD_FAILURE() << "fake pi host: " << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    client_ = runtime::pi_rpc::PiClient::create(executor, child_->take_stdin(), options.client);

    std::shared_ptr<Shared> shared = shared_;
    runtime::pi_rpc::HostOutputHandlers handlers{
        .on_record = [shared](Json record) -> boost::asio::awaitable<void> {
          co_await shared->records.async_send(boost::system::error_code(), std::move(record),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        },
        .on_end =
            [shared, client = client_](std::optional<std::error_code>) {
              client->fail_all_pending();
              shared->records.try_send(boost::system::error_code(boost::asio::error::eof), Json());
            },
    };
    boost::asio::co_spawn(executor,
                          runtime::pi_rpc::read_host_output(child_->take_stdout(), client_,
                                                            std::move(handlers), options.output),
                          boost::asio::detached);
    boost::asio::co_spawn(executor, drain_stderr(shared, child_->take_stderr()), boost::asio::detached);
  }

  ~FakePiHost() { kill(); }
  FakePiHost(const FakePiHost&) = delete;
  FakePiHost& operator=(const FakePiHost&) = delete;

  const std::shared_ptr<runtime::pi_rpc::PiClient>& client() const { return client_; }
  platform::PipedChild& child() { return *child_; }

  // The next record the reader handed on, or nothing once the output ended.
  boost::asio::awaitable<std::optional<Json>> next_record() {
    auto [error, record] =
        co_await shared_->records.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::move(record);
  }

  // The next record of this type; records of other types are skipped.
  boost::asio::awaitable<std::optional<Json>> next_record_of(const std::string& type) {
    while (true) {
      std::optional<Json> record = co_await next_record();
      if (!record || (record->is_object() && record->value("type", "") == type)) co_return record;
    }
  }

  std::vector<std::string> stderr_lines() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->stderr_lines;
  }

  // Every line of standard error, once it has ended (kill the host first).
  boost::asio::awaitable<std::vector<std::string>> stderr_to_end() {
    co_await shared_->stderr_done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return stderr_lines();
  }

  // Ends the host at once: its output ends, and the reader fails what waits.
  void kill() {
    if (child_) child_->kill();
  }

 private:
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& executor)
        : records(executor, 100000), stderr_done(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Json)> records;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> stderr_done;
    mutable std::mutex mutex;
    std::vector<std::string> stderr_lines;
  };

  static std::string temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
  }

  static boost::asio::awaitable<void> drain_stderr(std::shared_ptr<Shared> shared,
                                                   quorval::fileio::UniqueFd fd) {
    runtime::pi_rpc::LineReader reader(co_await boost::asio::this_coro::executor, std::move(fd));
    while (true) {
      runtime::pi_rpc::LineRead read = co_await reader.next();
      if (read.kind == runtime::pi_rpc::LineRead::Kind::end ||
          read.kind == runtime::pi_rpc::LineRead::Kind::error) {
        shared->stderr_done.try_send(boost::system::error_code());
        co_return;
      }
      const std::lock_guard lock(shared->mutex);
      shared->stderr_lines.push_back(std::move(read.text));
    }
  }

  std::shared_ptr<Shared> shared_;
  std::optional<platform::PipedChild> child_;
  std::shared_ptr<runtime::pi_rpc::PiClient> client_;
};

}  // namespace keshd::testing
