#pragma once

// MessageDedup: the daemon's duplicate filter for session traffic. A shared
// handle: copies share one set of keys, so a key is granted once across the
// session manager, the router and every other holder. It remembers the 512
// most recently claimed keys, the oldest forgotten first.
//
// Message keys are "message:{session}:{message}". `claim_message` keeps the
// message id as given (the daemon's own ids are lower case already), while
// `SessionManager::should_process_message` lower-cases it, since the cloud
// and the broker may spell one id in either case.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace keshd::daemon::collab {

class MessageDedup {
 public:
  static constexpr std::size_t kCapacity = 512;

  MessageDedup();

  // True when the key is new (and now remembered); an empty key is always
  // new and never remembered.
  bool claim_key(std::string key) const;
  // True for an empty message id (nothing remembered); otherwise the claim
  // of the message key, the id unchanged.
  bool claim_message(std::string_view session_id, std::string_view message_id) const;

  static std::string message_key(std::string_view session_id, std::string_view message_id);

 private:
  struct DedupState {
    std::mutex mutex;
    std::deque<std::string> order;
    std::unordered_set<std::string> keys;
  };
  std::shared_ptr<DedupState> state_;
};

}  // namespace keshd::daemon::collab
