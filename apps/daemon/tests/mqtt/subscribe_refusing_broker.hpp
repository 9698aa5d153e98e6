#pragma once

// A minimal MQTT 3.1.1 server for one test: it accepts every CONNECT,
// answers PINGREQ, and answers each SUBSCRIBE with a failure code (0x80) for
// topic filters that begin with the refused prefix and QoS 1 for the others.
// mosquitto grants every subscription to a 3.1.1 client (its access rules
// only filter deliveries), so a refusal needs a server of our own. One
// connection at a time, served on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keshd::mqtt::supervisor::testing {

class SubscribeRefusingBroker {
 public:
  explicit SubscribeRefusingBroker(std::string refused_prefix) : refused_prefix_(std::move(refused_prefix)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("bind failed");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~SubscribeRefusingBroker() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  SubscribeRefusingBroker(const SubscribeRefusingBroker&) = delete;
  SubscribeRefusingBroker& operator=(const SubscribeRefusingBroker&) = delete;

  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits up to 50 ms for `fd` to be readable.
  bool readable(int fd) const {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, 50) > 0;
  }

  bool read_exact(int fd, std::uint8_t* into, std::size_t count) {
    while (count > 0) {
      if (stopping_) return false;
      if (!readable(fd)) continue;
      const ssize_t got = ::read(fd, into, count);
      if (got <= 0) return false;
      into += got;
      count -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + sent, bytes.size() - sent);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  }

  void serve() {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      serve_one(client);
      ::close(client);
    }
  }

  void serve_one(int client) {
    for (;;) {
      std::uint8_t header = 0;
      if (!read_exact(client, &header, 1)) return;
      std::size_t length = 0;
      for (int shift = 0;; shift += 7) {
        std::uint8_t digit = 0;
        if (shift > 21 || !read_exact(client, &digit, 1)) return;
        length |= static_cast<std::size_t>(digit & 0x7f) << shift;
        if ((digit & 0x80) == 0) break;
      }
      std::vector<std::uint8_t> body(length);
      if (length > 0 && !read_exact(client, body.data(), length)) return;
      switch (header >> 4) {
        case 1:  // CONNECT
          write_all(client, {0x20, 0x02, 0x00, 0x00});
          break;
        case 8:  // SUBSCRIBE
          write_all(client, suback(body));
          break;
        case 12:  // PINGREQ
          write_all(client, {0xd0, 0x00});
          break;
        case 14:  // DISCONNECT
          return;
        default:
          break;
      }
    }
  }

  std::vector<std::uint8_t> suback(const std::vector<std::uint8_t>& body) const {
    std::vector<std::uint8_t> codes;
    for (std::size_t at = 2; at + 2 <= body.size();) {
      const std::size_t size = static_cast<std::size_t>(body[at] << 8 | body[at + 1]);
      const std::string topic(
          body.begin() + static_cast<std::ptrdiff_t>(at + 2),
          body.begin() + static_cast<std::ptrdiff_t>(std::min(at + 2 + size, body.size())));
      codes.push_back(topic.starts_with(refused_prefix_) ? 0x80 : 0x01);
      at += 2 + size + 1;  // the filter and its requested QoS
    }
    std::vector<std::uint8_t> packet{0x90, static_cast<std::uint8_t>(2 + codes.size()), body.at(0),
                                     body.at(1)};
    packet.insert(packet.end(), codes.begin(), codes.end());
    return packet;
  }

  std::string refused_prefix_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace keshd::mqtt::supervisor::testing
