#pragma once

// A blocking client of the runtime-context socket; reads give up after
// `timeout`.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/server/http_server_fixture.hpp"

namespace keshd::http::runtime_context_unix::testing {

class UnixClient : public server::testing::StreamClient {
 public:
  explicit UnixClient(const std::filesystem::path& path,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : StreamClient(AF_UNIX, timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connect_to(reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }

  // Sends a request that closes the connection and reads all of the answer;
  // what came, whatever ended the reading.
  std::string exchange(std::string_view request) {
    (void)::send(fd(), request.data(), request.size(), MSG_NOSIGNAL);
    return read_all();
  }
};

}  // namespace keshd::http::runtime_context_unix::testing
