#include "idle_pool.hpp"

#include <utility>

namespace quorval::transport::detail {

boost::asio::execution_context::id IdlePool::id;

IdlePool::IdlePool(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

IdlePool::~IdlePool() = default;

void IdlePool::sweep(Clock::time_point now, std::vector<std::unique_ptr<HttpConnection>>& dropped) {
  for (auto slot = idle_.begin(); slot != idle_.end();) {
    auto& entries = slot->second;
    std::erase_if(entries, [&](Entry& entry) {
      if (entry.expires > now && !entry.client.expired()) return false;
      dropped.push_back(std::move(entry.connection));
      return true;
    });
    slot = entries.empty() ? idle_.erase(slot) : std::next(slot);
  }
}

std::unique_ptr<HttpConnection> IdlePool::take(const PoolKey& key, Clock::time_point now) {
  std::vector<std::unique_ptr<HttpConnection>> dropped;
  std::unique_ptr<HttpConnection> taken;
  {
    const std::lock_guard lock(mutex_);
    sweep(now, dropped);
    if (auto slot = idle_.find(key); slot != idle_.end()) {
      taken = std::move(slot->second.back().connection);
      slot->second.pop_back();
      if (slot->second.empty()) idle_.erase(slot);
    }
  }
  return taken;
}

void IdlePool::put(PoolKey key, std::weak_ptr<const void> client, std::unique_ptr<HttpConnection> connection,
                   Clock::time_point now, std::size_t max_idle, Clock::duration idle_timeout) {
  std::vector<std::unique_ptr<HttpConnection>> dropped;
  connection->park();
  const std::lock_guard lock(mutex_);
  sweep(now, dropped);
  auto& entries = idle_[std::move(key)];
  if (entries.size() >= max_idle) {
    dropped.push_back(std::move(connection));
  } else {
    entries.push_back(Entry{
        .connection = std::move(connection), .client = std::move(client), .expires = now + idle_timeout});
  }
}

void IdlePool::shutdown() {
  std::map<PoolKey, std::vector<Entry>> closing;
  {
    const std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }
}

}  // namespace quorval::transport::detail
