#pragma once

// A loopback HTTP peer that misbehaves on purpose, for the keep-alive tests:
// it serves each accepted connection by a script of steps (answer the next
// request, read the next request and hang up without answering, hang up
// at once), one script per connection in the order they arrive. Every wait
// is bounded, and the server stops with the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorval::transport::testing {

class ScriptedServer {
 public:
  enum class Step {
    Answer,       // read a request, answer 200 keep-alive with the body "answer <n>"
    ReadAndDrop,  // read a request and close the connection without answering
    Drop,         // close the connection at once
  };

  explicit ScriptedServer(std::vector<std::vector<Step>> scripts) : scripts_(std::move(scripts)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("scripted server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptedServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::size_t connections() const { return connections_.load(); }

  // The request lines read so far ("GET /a HTTP/1.1"), in order.
  std::vector<std::string> request_lines() const {
    const std::lock_guard lock(mutex_);
    return request_lines_;
  }

  // Waits until the script of connection `index` (from 0) has run to its end.
  bool wait_for_script_end(std::size_t index, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return finished_changed_.wait_for(lock, timeout, [&] { return finished_ > index; });
  }

 private:
  // Waits for `fd` to become readable, for at most 10 s or until the server stops.
  bool wait_readable(int fd) const {
    for (int slice = 0; slice < 100 && !stopping_; ++slice) {
      pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, 100) > 0) return true;
    }
    return false;
  }

  // One request: its header, then as many body bytes as Content-Length says.
  bool read_request(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      if (!wait_readable(fd)) return false;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
      header_end = data.find("\r\n\r\n");
    }
    std::size_t body = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (auto at = data.find(name); at != std::string::npos) body = std::stoul(data.substr(at + 16));
    }
    while (data.size() < header_end + 4 + body) {
      if (!wait_readable(fd)) return false;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    const std::lock_guard lock(mutex_);
    request_lines_.push_back(data.substr(0, data.find("\r\n")));
    return true;
  }

  void serve(int fd, const std::vector<Step>& script) {
    for (Step step : script) {
      if (step == Step::Drop) break;
      if (!read_request(fd) || step == Step::ReadAndDrop) break;
      const std::string body = "answer " + std::to_string(++answers_);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
    const std::lock_guard lock(mutex_);
    ++finished_;
    finished_changed_.notify_all();
  }

  void run() {
    for (const auto& script : scripts_) {
      if (!wait_readable(listener_)) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      serve(fd, script);
    }
  }

  std::vector<std::vector<Step>> scripts_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  int answers_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_changed_;
  std::size_t finished_ = 0;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

}  // namespace quorval::transport::testing
