#pragma once

// PiProcess: one started agent host, shared by reference counting (the pool,
// the command loop, attach calls in progress; the host's output reader holds
// a weak reference). The host leads its own process group, so its pid is
// also the group id; dropping the last reference kills the group.
//
// Each of the child handle, the stderr tail, the open-session table and the
// current session has its own short lock; the switch lock is asynchronous
// and serialises session switches on a single-session (LegacyRpc) host.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/piped_child.hpp"
#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::runtime::pi_rpc::process {

class PiProcess {
 public:
  static constexpr std::size_t kStderrTailLines = 12;
  using Clock = std::chrono::steady_clock;

  struct Init {
    std::string generation_id;
    std::string fingerprint;
    std::string launch_summary;
    SpawnEnv env;
    std::shared_ptr<PiClient> client;
    PiSessionMode mode = PiSessionMode::Host;
  };

  // A host around a started child (pid taken from it).
  PiProcess(Init init, platform::PipedChild child);

  const std::string& generation_id() const { return generation_id_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& launch_summary() const { return launch_summary_; }
  const SpawnEnv& env() const { return env_; }
  std::optional<std::uint32_t> pid() const { return pid_; }
  const std::shared_ptr<PiClient>& client() const { return client_; }
  PiSessionMode mode() const { return mode_; }

  // A non-blocking look at the child: alive until it has exited (a failed
  // wait counts as exited).
  bool is_alive();
  // SIGKILL to the host's process group, then to the host; marks it killed.
  void kill();
  bool killed() const;

  // The last 12 standard-error lines, oldest first, joined with "\n".
  std::string stderr_tail() const;
  // Appends a line, dropping the oldest when 12 are held.
  void push_stderr_line(std::string line);

  // Host mode: backend session id -> instant of last use.
  std::mutex open_sessions_mutex;
  std::map<std::string, Clock::time_point, std::less<>> open_sessions;

  // LegacyRpc mode: the session the host has loaded.
  std::mutex current_session_mutex;
  std::optional<std::string> current_session;
  core::sync::AsyncLock switch_lock;

 private:
  std::string generation_id_;
  std::string fingerprint_;
  std::string launch_summary_;
  SpawnEnv env_;
  std::optional<std::uint32_t> pid_;
  std::shared_ptr<PiClient> client_;
  PiSessionMode mode_;

  mutable std::mutex child_mutex_;
  platform::PipedChild child_;
  bool killed_ = false;

  mutable std::mutex tail_mutex_;
  std::deque<std::string> tail_;
};

}  // namespace keshd::runtime::pi_rpc::process
