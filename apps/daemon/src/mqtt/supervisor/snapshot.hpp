#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

namespace keshd::mqtt::supervisor {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// What the rest of the daemon sees of the MQTT link.
struct MqttSnapshot {
  std::optional<std::uint64_t> worker_generation;
  std::optional<std::uint64_t> connection_attempt;
  std::optional<std::uint64_t> ready_generation;
  std::string phase = "Starting";
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_recovery_reason;
  std::uint64_t snapshot_version = 0;
  std::optional<TimePoint> last_error_at;
  std::optional<TimePoint> next_retry_at;
  std::optional<TimePoint> last_ready_at;
  bool connected = false;

  bool operator==(const MqttSnapshot&) const = default;
};

// Compact JSON with a fixed key order; absent fields are null.
std::string to_json(const MqttSnapshot& snapshot);

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, as few as needed.
std::string format_utc(TimePoint time);

// One transition each; the supervisor sends them through snapshot_update.
namespace change {
struct SupervisorStarted {};
struct CredentialAttemptStarted {};
struct CredentialAttemptFailed {
  std::uint32_t restart_failures;  // already incremented
};
struct CredentialAttemptTimedOut {
  std::uint32_t restart_failures;  // already incremented
};
struct ReplacementWorkerStarted {
  std::uint64_t worker_generation;
};
struct WakeGap {};
struct SupervisorEnded {};
struct DurableStoreFenced {};
struct RecoveryAccepted {
  std::string reason_name;
  bool coalesced;
};
struct TransportConnected {
  std::uint64_t worker_generation;
};
struct SubscriptionsRestored {};
struct GenerationReady {
  std::uint64_t generation;
};
struct TransportLost {
  std::string reason;
};
struct WorkerExited {
  std::string reason;
  std::uint32_t restart_failures;  // already incremented
};
}  // namespace change

using SnapshotChange =
    std::variant<change::SupervisorStarted, change::CredentialAttemptStarted, change::CredentialAttemptFailed,
                 change::CredentialAttemptTimedOut, change::ReplacementWorkerStarted, change::WakeGap,
                 change::SupervisorEnded, change::DurableStoreFenced, change::RecoveryAccepted,
                 change::TransportConnected, change::SubscriptionsRestored, change::GenerationReady,
                 change::TransportLost, change::WorkerExited>;

// Delay before the next replacement worker: 5, 10, 20, then 30 seconds.
std::chrono::seconds retry_delay(std::uint32_t restart_failures);

// Applies one transition to a plain value (no lock); `now` stands for the
// current UTC time. Every transition increments snapshot_version.
void apply_change(MqttSnapshot& snapshot, const SnapshotChange& change, TimePoint now);

// The one snapshot the daemon server shares: readers take copies, the
// supervisor writes whole transitions under the write lock.
class SharedSnapshot {
 public:
  MqttSnapshot read() const;

 private:
  friend void snapshot_update(SharedSnapshot& shared, const SnapshotChange& change, TimePoint now);
  mutable std::shared_mutex mutex_;
  MqttSnapshot value_;
};

void snapshot_update(SharedSnapshot& shared, const SnapshotChange& change, TimePoint now = Clock::now());

}  // namespace keshd::mqtt::supervisor
