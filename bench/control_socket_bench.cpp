// The control socket under many short clients: "resolve-reply-token"
// requests (answered by the connection task itself, so the loop's own work
// is not measured) against the real listener, next to a minimal Asio
// Unix-socket echo server that does the least any such server must do: one
// connection per request, one line in, one line out, close.
//
//   BM_ResolveReplyToken   kRequests requests from kClients concurrent
//                          blocking clients, each connection served start to
//                          finish, first against the control socket, then
//                          against the echo server, both on an io_context
//                          run by the same number of threads.
//     requests_per_s       control socket: requests / wall time
//     p99_us               control socket: 99th percentile of one request
//                          (connect to end of stream)
//     echo_requests_per_s  the echo server's rate
//     echo_p99_us          the echo server's 99th percentile
//     vs_echo              echo_requests_per_s / requests_per_s (the goal is
//                          at most 2)
//
//   cmake --preset bench && cmake --build --preset bench --target control_socket_bench
//   build/bench/bench/control_socket_bench

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "daemon/server/control_socket/listener.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cs = keshd::daemon::server::control_socket;
using Clock = std::chrono::steady_clock;
using stream_protocol = asio::local::stream_protocol;

constexpr int kRequests = 10000;
constexpr int kClients = 16;
constexpr int kServerThreads = 4;

// An io_context run by a few threads for as long as it lives.
class Pool {
 public:
  Pool() {
    for (int i = 0; i < kServerThreads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~Pool() {
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

asio::awaitable<void> echo_one(stream_protocol::socket socket) {
  asio::streambuf buffer;
  auto [read_error, n] =
      co_await asio::async_read_until(socket, buffer, '\n', asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return;
  (void)n;
  co_await asio::async_write(socket, buffer.data(), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
}

asio::awaitable<void> echo_accept(stream_protocol::acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_one(std::move(socket)), asio::detached);
  }
}

void start_echo(const asio::any_io_executor& executor, const fs::path& path) {
  stream_protocol::acceptor acceptor(executor, stream_protocol::endpoint(path.native()));
  asio::co_spawn(executor, echo_accept(std::move(acceptor)), asio::detached);
}

// One request on its own connection, read to the end of the stream.
void request_once(const fs::path& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  char buffer[512];
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    total += static_cast<std::size_t>(n);
  ::close(fd);
  if (total == 0) throw std::runtime_error("no answer");
}

struct Run {
  double requests_per_s = 0;
  double p99_us = 0;
};

Run drive(const fs::path& path) {
  std::vector<std::vector<double>> latencies(kClients);
  const auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kRequests; i += kClients) {
        const std::string line =
            R"({"cmd":"resolve-reply-token","reply_token":"rt-)" + std::to_string(i) + "\"}\n";
        const auto begun = Clock::now();
        request_once(path, line);
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
      }
    });
  }
  for (auto& client : clients)
    client.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& each : latencies)
    all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  return Run{kRequests / elapsed, all.at(all.size() * 99 / 100)};
}

std::string resolve(std::string_view token) {
  if (token.empty()) return R"({"ok":false,"error":"missing reply_token"})";
  return R"({"ok":true,"channel":"discord","to":")" + std::string(token) + R"("})";
}

void BM_ResolveReplyToken(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const fs::path dir = fs::temp_directory_path() / ("control-socket-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Run ours;
  Run echo;
  for (auto _ : state) {
    {
      Pool pool;
      auto [sender, receiver] = cs::command_queue();
      cs::spawn_sock_listener(pool.executor(), dir / "keshd.sock", std::move(sender),
                              cs::default_connection_options(resolve));
      ours = drive(dir / "keshd.sock");
    }
    {
      Pool pool;
      fs::remove(dir / "echo.sock");
      start_echo(pool.executor(), dir / "echo.sock");
      echo = drive(dir / "echo.sock");
    }
  }
  fs::remove_all(dir);
  state.counters["requests_per_s"] = ours.requests_per_s;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["echo_requests_per_s"] = echo.requests_per_s;
  state.counters["echo_p99_us"] = echo.p99_us;
  state.counters["vs_echo"] = echo.requests_per_s / ours.requests_per_s;
}

}  // namespace

BENCHMARK(BM_ResolveReplyToken)->Iterations(1)->Unit(benchmark::kMillisecond);
