#pragma once

// A blocking client of the runtime-context socket; reads give up after
// `timeout`.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace keshd::http::runtime_context_unix::testing {

class UnixClient {
 public:
  explicit UnixClient(const std::filesystem::path& path,
                      std::chrono::seconds timeout = std::chrono::seconds(5))
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~UnixClient() { ::close(fd_); }
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void send(std::string_view request) { (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL); }

  // Sends a request that closes the connection and reads all of the answer.
  std::string exchange(std::string_view request) {
    send(request);
    std::string out;
    char chunk[4096];
    for (;;) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads until `needle` has arrived, the peer closes or the read times out.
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

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace keshd::http::runtime_context_unix::testing
