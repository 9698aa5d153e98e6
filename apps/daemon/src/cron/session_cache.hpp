#pragma once

// CronSessionCache: which cloud session and agent session serve each cron
// session key. Owned by the daemon server and used only from its main loop,
// so it has no lock.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace keshd::cron {

struct CronSessionPair {
  std::string cloud_session_id;
  std::string acp_session_id;
};

class CronSessionCache {
 public:
  CronSessionCache() = default;

  bool empty() const { return pairs_.empty() && prepared_.empty(); }

  // Each insert replaces an earlier value of the key; the getters give copies.
  void insert_pair(const std::string& key, CronSessionPair pair) { pairs_[key] = std::move(pair); }
  void insert_prepared(const std::string& key, std::string cloud_session_id) {
    prepared_[key] = std::move(cloud_session_id);
  }
  std::optional<CronSessionPair> get_pair(const std::string& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> get_prepared(const std::string& key) const {
    auto it = prepared_.find(key);
    if (it == prepared_.end()) return std::nullopt;
    return it->second;
  }
  // Removes and gives the key's prepared id (a first turn takes it).
  std::optional<std::string> take_prepared(const std::string& key) {
    auto it = prepared_.find(key);
    if (it == prepared_.end()) return std::nullopt;
    auto id = std::move(it->second);
    prepared_.erase(it);
    return id;
  }

 private:
  // Cron session key -> the sessions a prepared turn created.
  std::unordered_map<std::string, CronSessionPair> pairs_;
  // Cron session key -> a cloud session created ahead of its first turn.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace keshd::cron
