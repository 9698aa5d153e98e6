#pragma once

// Idle keep-alive connections of the HttpClients that run on one execution
// context (an io_context), kept as a service of that context: a connection
// belongs to the context whose executor opened it, so it is only ever reused
// there, and it is closed when the context goes away, before the socket
// services it depends on. Entries of a client that no longer exists, and
// entries idle for longer than their client's idle time-out, are dropped on
// the next use of the pool.

#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "http_connection.hpp"

namespace quorval::transport::detail {

struct PoolKey {
  const void* client = nullptr;  // the client's shared settings
  bool https = false;
  std::string host;
  std::uint16_t port = 0;

  auto operator<=>(const PoolKey&) const = default;
};

class IdlePool : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit IdlePool(boost::asio::execution_context& context);
  ~IdlePool() override;

  // The most recently parked connection for `key`, or nothing.
  std::unique_ptr<HttpConnection> take(const PoolKey& key, Clock::time_point now);

  // Keeps `connection` for later requests, unless `key` already has
  // `max_idle` (at least 1) connections waiting: then it is closed. `client` tells when
  // the client is gone; `idle_timeout` how long the entry may wait.
  void put(PoolKey key, std::weak_ptr<const void> client, std::unique_ptr<HttpConnection> connection,
           Clock::time_point now, std::size_t max_idle, Clock::duration idle_timeout);

 private:
  struct Entry {
    std::unique_ptr<HttpConnection> connection;
    std::weak_ptr<const void> client;
    Clock::time_point expires;
  };

  void shutdown() override;
  // Moves entries that may no longer be used into `dropped`, to be closed
  // once the lock is released.
  void sweep(Clock::time_point now, std::vector<std::unique_ptr<HttpConnection>>& dropped);

  std::mutex mutex_;
  std::map<PoolKey, std::vector<Entry>> idle_;
};

}  // namespace quorval::transport::detail
