#pragma once

// RpcClient: the collaboration RPC client over MQTT. The daemon server keeps
// one behind an asynchronous lock (SharedRpcClient) and hands it a fresh
// publisher whenever its own changes. For now it holds its publisher and
// identity; the requests come with the collaboration-session service.

#include <memory>
#include <optional>
#include <string>

#include "core/sync/async_lock.hpp"
#include "quorval/transport/publisher.hpp"

namespace keshd::daemon::collab {

class RpcClient {
 public:
  RpcClient(std::shared_ptr<quorval::transport::publisher::MessagePublisher> publisher,
            std::optional<std::string> team_id, std::string actor_id)
      : publisher_(std::move(publisher)), team_id_(std::move(team_id)), actor_id_(std::move(actor_id)) {}

  const std::shared_ptr<quorval::transport::publisher::MessagePublisher>& publisher() const {
    return publisher_;
  }
  void set_publisher(std::shared_ptr<quorval::transport::publisher::MessagePublisher> publisher) {
    publisher_ = std::move(publisher);
  }
  const std::optional<std::string>& team_id() const { return team_id_; }
  const std::string& actor_id() const { return actor_id_; }

 private:
  std::shared_ptr<quorval::transport::publisher::MessagePublisher> publisher_;
  std::optional<std::string> team_id_;
  std::string actor_id_;
};

// The client behind its asynchronous lock; usable from any task.
class SharedRpcClient {
 public:
  class Locked {
   public:
    Locked(core::sync::AsyncLock::Guard guard, RpcClient& client)
        : guard_(std::move(guard)), client_(&client) {}
    RpcClient& operator*() const { return *client_; }
    RpcClient* operator->() const { return client_; }

   private:
    core::sync::AsyncLock::Guard guard_;
    RpcClient* client_;
  };

  explicit SharedRpcClient(RpcClient client) : client_(std::move(client)) {}

  // The client when the lock is free now.
  std::optional<Locked> try_lock() {
    std::optional<core::sync::AsyncLock::Guard> guard = lock_.try_lock();
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), client_);
  }

 private:
  core::sync::AsyncLock lock_;
  RpcClient client_;
};

}  // namespace keshd::daemon::collab
