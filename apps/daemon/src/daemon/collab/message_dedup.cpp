/*
 * Grants a key once for as long as it is remembered, using a set for lookup and a queue for age,
 * both changed under one mutex so that they hold the same keys.
 */
#include "daemon/collab/message_dedup.hpp"

#include <fmt/format.h>

#include <utility>

namespace keshd::daemon::collab {

MessageDedup::MessageDedup() : state_(std::make_shared<DedupState>()) {}

bool MessageDedup::claim_key(std::string key) const {
  if (key.empty()) return true;
  std::lock_guard lock(state_->mutex);
  // A refused key keeps its place in the queue, so repeats do not prolong its stay.
  if (!state_->keys.insert(key).second) return false;
  state_->order.push_back(std::move(key));
  while (state_->order.size() > kCapacity) {
    state_->keys.erase(state_->order.front());
    state_->order.pop_front();
  }
  return true;
}

bool MessageDedup::claim_message(std::string_view session_id, std::string_view message_id) const {
  if (message_id.empty()) return true;
  return claim_key(message_key(session_id, message_id));
}

std::string MessageDedup::message_key(std::string_view session_id, std::string_view message_id) {
  return fmt::format("message:{}:{}", session_id, message_id);
}

}  // namespace keshd::daemon::collab
