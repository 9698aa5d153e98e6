#pragma once

// The recovery channel: a local client asks the MQTT supervisor for a
// controlled reconnect and gets its answer. Only one request is outstanding
// at a time across all copies of the handle; the supervisor keeps the shared
// in-flight flag set while the reconnect it accepted is under way.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace keshd::mqtt::supervisor {

enum class MqttRecoveryReason {
  startup,
  visibility_resume,
  long_visibility_resume,
  network_online,
  user_requested,
  watchdog,
  credential_rejected,
};

std::string_view reason_name(MqttRecoveryReason reason);
// The reason whose name equals `text` exactly (case-sensitive, untrimmed).
std::optional<MqttRecoveryReason> parse_recovery_reason(std::string_view text);

enum class MqttRecoveryOutcome { recovering, already_healthy };

std::string_view outcome_name(MqttRecoveryOutcome outcome);
std::string to_json(MqttRecoveryOutcome outcome);

// The supervisor's answer to one request.
struct MqttRecoveryAccepted {
  std::optional<std::uint64_t> worker_generation;
  std::string request_id;
  bool accepted = false;
  MqttRecoveryOutcome outcome = MqttRecoveryOutcome::recovering;

  bool operator==(const MqttRecoveryAccepted&) const = default;
};

std::string to_json(const MqttRecoveryAccepted& answer);

enum class MqttRecoveryError {
  Busy,             // a request is in flight, the channel is full or gone, or the answer was dropped
  NotAcknowledged,  // no answer within the answer limit
};

inline constexpr std::chrono::steady_clock::duration kRecoveryAnswerLimit = std::chrono::seconds(2);

class MqttRecoveryReply;

namespace detail {
struct RecoveryChannel;
struct RecoveryReplySlot;
struct RecoverySenders;
MqttRecoveryReply make_recovery_reply(std::shared_ptr<RecoveryReplySlot> slot);
}  // namespace detail

// The supervisor's side of one request's answer. Dropped unanswered, the
// asker sees the answer as dropped.
class MqttRecoveryReply {
 public:
  MqttRecoveryReply(MqttRecoveryReply&& other) noexcept;
  MqttRecoveryReply& operator=(MqttRecoveryReply&& other) noexcept;
  MqttRecoveryReply(const MqttRecoveryReply&) = delete;
  MqttRecoveryReply& operator=(const MqttRecoveryReply&) = delete;
  ~MqttRecoveryReply();

  // Delivers the answer once; false when the asker stopped waiting.
  bool send(MqttRecoveryAccepted answer);

 private:
  friend MqttRecoveryReply detail::make_recovery_reply(std::shared_ptr<detail::RecoveryReplySlot> slot);
  explicit MqttRecoveryReply(std::shared_ptr<detail::RecoveryReplySlot> slot);
  void close();
  std::shared_ptr<detail::RecoveryReplySlot> slot_;
};

struct MqttRecoveryRequest {
  std::string request_id;
  // Shared with the handle; the supervisor clears it when the reconnect it
  // accepted is done or the link is fenced.
  std::shared_ptr<std::atomic<bool>> in_flight;
  MqttRecoveryReply reply;
  MqttRecoveryReason reason;
};

enum class RecoveryReceiveError { Empty, Closed };

// The supervisor's end of the channel. Dropping it refuses later requests
// and drops a queued one (its asker sees the answer as dropped).
class MqttRecoveryReceiver {
 public:
  MqttRecoveryReceiver(MqttRecoveryReceiver&& other) noexcept;
  MqttRecoveryReceiver& operator=(MqttRecoveryReceiver&& other) noexcept;
  MqttRecoveryReceiver(const MqttRecoveryReceiver&) = delete;
  MqttRecoveryReceiver& operator=(const MqttRecoveryReceiver&) = delete;
  ~MqttRecoveryReceiver();

  std::expected<MqttRecoveryRequest, RecoveryReceiveError> try_receive();
  // The next request, or none once every handle is gone and nothing is queued.
  boost::asio::awaitable<std::optional<MqttRecoveryRequest>> receive();

 private:
  friend class MqttRecoveryHandle;
  explicit MqttRecoveryReceiver(std::shared_ptr<detail::RecoveryChannel> channel);
  void close();
  std::shared_ptr<detail::RecoveryChannel> channel_;
};

// The asking side. Copies share the channel, the request counter and the
// in-flight flag.
class MqttRecoveryHandle {
 public:
  // A new handle (first request id 1, nothing in flight) and the receiving
  // end for the supervisor. The channel holds one request.
  static std::pair<MqttRecoveryHandle, MqttRecoveryReceiver> channel(
      std::chrono::steady_clock::duration answer_limit = kRecoveryAnswerLimit);

  // Sends one request and waits for its answer (at most the answer limit).
  boost::asio::awaitable<std::expected<MqttRecoveryAccepted, MqttRecoveryError>> request(
      MqttRecoveryReason reason) const;

 private:
  MqttRecoveryHandle() = default;
  std::shared_ptr<detail::RecoverySenders> senders_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id_;
  std::shared_ptr<std::atomic<bool>> in_flight_;
  std::chrono::steady_clock::duration answer_limit_{};
};

}  // namespace keshd::mqtt::supervisor
