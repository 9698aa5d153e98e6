#pragma once

// CronSessionCache: which cloud session and agent session serve each cron
// session key. Owned by the daemon server and used only from its main loop,
// so it has no lock.

#include <string>
#include <unordered_map>

namespace keshd::cron {

struct CronSessionPair {
  std::string cloud_session_id;
  std::string acp_session_id;
};

class CronSessionCache {
 public:
  CronSessionCache() = default;

  bool empty() const { return pairs_.empty() && prepared_.empty(); }

 private:
  // Cron session key -> the sessions a prepared turn created.
  std::unordered_map<std::string, CronSessionPair> pairs_;
  // Cron session key -> a cloud session created ahead of its first turn.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace keshd::cron
