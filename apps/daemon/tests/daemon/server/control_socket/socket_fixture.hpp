#pragma once

// A real control-socket listener in a temp home, its io_context run on a
// thread of its own, and a blocking client. The test thread plays the main
// loop: it takes commands off the queue and answers their replies.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "daemon/server/control_socket/listener.hpp"
#include "quorval/fileio/unique_fd.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::control_socket::testing {

// A resolver that answers as the real one does for an empty token.
inline std::string fake_resolve(std::string_view token) {
  if (token.empty()) return R"({"ok":false,"error":"missing reply_token"})";
  return R"({"ok":true,"channel":"discord","to":")" + std::string(token) + R"("})";
}

inline ConnectionOptions test_options() {
  ConnectionOptions options = default_connection_options(fake_resolve);
  options.hangup_check_interval = std::chrono::milliseconds(5);
  return options;
}

// A connected client socket; reads give up after five seconds.
inline quorval::fileio::UniqueFd connect_to(const std::filesystem::path& path) {
  quorval::fileio::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the daemon wrote until it closed; `timed_out` when it kept the
// connection open past the client's five seconds.
struct Answer {
  std::string text;
  bool timed_out = false;
};

inline Answer read_to_end(int fd) {
  Answer answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) answer.timed_out = true;
    return answer;
  }
}

// One request: written, the sending direction shut down (unless
// `keep_open`), then everything the daemon answers.
inline Answer exchange(const std::filesystem::path& path, std::string_view request, bool keep_open = false) {
  auto fd = connect_to(path);
  send_all(fd.get(), request);
  if (!keep_open) ::shutdown(fd.get(), SHUT_WR);
  return read_to_end(fd.get());
}

// The reply slot of a command, when it has a text one.
inline TextReply* reply_of(SockCommand& command) {
  return std::visit(
      [](auto& c) -> TextReply* {
        if constexpr (requires { c.reply; }) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c.reply)>, TextReply>) return &c.reply;
        }
        return nullptr;
      },
      command);
}

class ControlSocketTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  std::filesystem::path socket_path() const { return home_.keshd_home() / "run" / "keshd.sock"; }

  void start(ConnectionOptions options = test_options()) { start_at(socket_path(), std::move(options)); }

  void start_at(const std::filesystem::path& path, ConnectionOptions options = test_options()) {
    auto [sender, receiver] = command_queue();
    receiver_.emplace(std::move(receiver));
    spawn_sock_listener(io_.get_executor(), path, std::move(sender), std::move(options));
    if (!runner_.joinable()) runner_ = std::thread([this] { io_.run(); });
  }

  // The next command the loop would take; fails the test after five seconds.
  SockCommand next_command() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto taken = receiver_->try_receive();
      if (taken) return std::move(*taken);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("no command reached the loop");
  }

  // True when nothing is queued for the loop now.
  bool queue_empty() { return !receiver_->try_receive().has_value(); }

  // The loop ends: its receiving end goes.
  void close_loop() { receiver_.reset(); }

  void stop() {
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  quorval::testing::TempHome home_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<CommandReceiver> receiver_;
  std::thread runner_;
};

}  // namespace keshd::daemon::server::control_socket::testing
