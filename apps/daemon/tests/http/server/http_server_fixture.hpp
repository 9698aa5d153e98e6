#pragma once

// An io_context running on a thread of its own, a throw-away daemon home and
// a blocking loopback client: the test thread plays the HTTP client while the
// server serves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/future_within.hpp"
#include "http/server/spawn.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::http::server::testing {

// A blocking client over a connected stream socket; reads give up after
// `timeout`.
class StreamClient {
 public:
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  ~StreamClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void send(std::string_view text) {
    while (!text.empty()) {
      const auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything until the peer closes (or the read times out).
  std::string read_all() {
    std::string out;
    char chunk[4096];
    for (;;) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads until `needle` has arrived (or the peer closes, or the read times
  // out); enough for the short answers of these tests.
  std::string read_until(std::string_view needle) {
    std::string out;
    char chunk[4096];
    while (out.find(needle) == std::string::npos) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True when the peer closed the connection within the read timeout.
  bool peer_closed() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 protected:
  StreamClient(int domain, std::chrono::milliseconds timeout) : fd_(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
               .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void connect_to(const sockaddr* address, socklen_t length) {
    connected_ = ::connect(fd_, address, length) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A client of a loopback TCP port.
class Client : public StreamClient {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : StreamClient(AF_INET, timeout) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect_to(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
};

// One answer, read whole from a connection the request closes.
struct Answer {
  unsigned status = 0;
  std::string head;  // the status line and the headers
  std::string body;

  // The value of the first header of that name (lower case), or empty.
  std::string header(std::string_view name) const {
    std::string lowered;
    for (const char c : head)
      lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = lowered.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Sends one request with `Connection: close` (and Content-Length when a body
// is given) and reads its answer. `headers` are whole lines without their
// line end.
inline Answer call(std::uint16_t port, std::string_view method, std::string_view target,
                   std::vector<std::string> headers = {}, std::optional<std::string> body = std::nullopt) {
  Client client(port);
  if (!client.connected()) throw std::runtime_error("connect");
  std::string request =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const std::string& line : headers)
    request += line + "\r\n";
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  client.send(request);
  const std::string raw = client.read_all();
  Answer answer;
  const auto end = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, end);
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  if (raw.size() > 12) answer.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  return answer;
}

class ServerThread {
 public:
  ServerThread() : guard_(io_.get_executor()), runner_([this] { io_.run(); }) {}
  ~ServerThread() {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  boost::asio::io_context& io() { return io_; }
  const quorval::testing::TempHome& home() const { return home_; }

  HttpSettings settings() const {
    HttpSettings settings{.layout = Layout(home_.keshd_home())};
    settings.http.bind = "127.0.0.1:0";
    return settings;
  }

  std::expected<HttpHandle, std::string> spawn(HttpSettings settings, HttpServices services = {}) {
    return spawn_http_api(io_.get_executor(), std::move(settings), std::move(services));
  }

  // Runs shutdown on the server's thread and waits for it; a shutdown that
  // hangs fails the test (this runs in destructors, so it cannot throw).
  void shutdown(HttpHandle& handle) {
    auto stopped = boost::asio::co_spawn(io_, handle.shutdown(), boost::asio::use_future);
    if (!keshd::testing::ready_within(stopped)) {
      ADD_FAILURE() << "the HTTP server did not shut down within " << keshd::testing::kFutureDeadline.count()
                    << " s";
      return;
    }
    stopped.get();
  }

 private:
  quorval::testing::TempHome home_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread runner_;
};

}  // namespace keshd::http::server::testing
