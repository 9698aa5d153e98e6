/*
 * Passes one recovery request at a time from a handle to the supervisor's receiver and brings the
 * answer back. A request claims the shared in-flight flag, puts itself with a reply object into
 * the channel's single place, and waits on a reply slot; the receiver takes it out and answers
 * through that reply. Channel and slot each have a mutex, open flags for both ends and an optional
 * doorbell. A waiting side checks the state and registers its doorbell under one lock, and the
 * other side changes the state and rings under that same lock, so a wake-up can't fall between
 * check and wait.
 */
#include "mqtt/supervisor/recovery.hpp"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "mqtt/supervisor/json_text.hpp"
#include "quorval/async/race.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {

namespace asio = boost::asio;

namespace {

// Errors come back as values instead of exceptions, so wait_for can turn a cancelled wait into
// false.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Searched in both directions, by reason_name and parse_recovery_reason. A new enumerator needs a
// row here and a larger array size, or it is reported as "startup" and can't be parsed.
constexpr std::array<std::pair<MqttRecoveryReason, std::string_view>, 7> kReasonNames{{
    {MqttRecoveryReason::startup, "startup"},
    {MqttRecoveryReason::visibility_resume, "visibility_resume"},
    {MqttRecoveryReason::long_visibility_resume, "long_visibility_resume"},
    {MqttRecoveryReason::network_online, "network_online"},
    {MqttRecoveryReason::user_requested, "user_requested"},
    {MqttRecoveryReason::watchdog, "watchdog"},
    {MqttRecoveryReason::credential_rejected, "credential_rejected"},
}};

}  // namespace

namespace detail {

// Wakes one parked coroutine; a ring before the wait is kept.
struct Doorbell {
  explicit Doorbell(const asio::any_io_executor& executor) : bell(executor, 1) {}
  // When a ring is already buffered try_send fails, which loses nothing: one ring is enough, since
  // the woken side reads the shared state again.
  void ring() { bell.try_send(boost::system::error_code{}); }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

// One request's answer, shared by its asker and its MqttRecoveryReply; the mutex guards the other
// fields. A closed sender with no answer stored means the request was dropped.
struct RecoveryReplySlot {
  std::mutex mutex;
  std::optional<MqttRecoveryAccepted> answer;
  bool sender_open = true;
  bool receiver_open = true;
  std::shared_ptr<Doorbell> waiter;
};

// The queue between handles and receiver; the mutex guards the other fields. The waiter is set
// only while receive() is parked.
struct RecoveryChannel {
  std::mutex mutex;
  std::optional<MqttRecoveryRequest> queued;  // bound 1
  bool senders_open = true;
  bool receiver_open = true;
  std::shared_ptr<Doorbell> waiter;
};

// Shared by all copies of a handle; the last copy to go closes the channel.
struct RecoverySenders {
  explicit RecoverySenders(std::shared_ptr<RecoveryChannel> c) : channel(std::move(c)) {}
  RecoverySenders(const RecoverySenders&) = delete;
  RecoverySenders& operator=(const RecoverySenders&) = delete;
  // The ring wakes a parked receive(), which then finds the senders closed and returns none. A
  // request still queued is delivered first.
  ~RecoverySenders() {
    const std::lock_guard lock(channel->mutex);
    channel->senders_open = false;
    if (channel->waiter) channel->waiter->ring();
  }
  std::shared_ptr<RecoveryChannel> channel;
};

}  // namespace detail

namespace {

// Parks until rung (true) or until `limit` passes (false).
asio::awaitable<bool> wait_for(detail::Doorbell& doorbell,
                               std::optional<std::chrono::steady_clock::duration> limit) {
  // Without a limit only a ring or an error, such as cancellation, ends the wait.
  if (!limit) {
    auto [error] = co_await doorbell.bell.async_receive(kUseTuple);
    co_return !error;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  auto outcome =
      co_await quorval::async::race(doorbell.bell.async_receive(kUseTuple), timer.async_wait(kUseTuple));
  // Index 0 is the doorbell, the first operation given to the race. The outer get picks its
  // result, the inner one the error code.
  if (outcome.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(outcome));
}

// run_request reports Dropped as Busy and TimedOut as NotAcknowledged.
enum class AnswerFailure { Dropped, TimedOut };

// The answer, Dropped once the reply went unanswered, TimedOut after `limit`.
asio::awaitable<std::expected<MqttRecoveryAccepted, AnswerFailure>> await_answer(
    std::shared_ptr<detail::RecoveryReplySlot> slot, std::chrono::steady_clock::duration limit) {
  // Call only with the slot's mutex held. The answer is looked at before sender_open because
  // send() stores the answer and closes the sender together; the other order would report a
  // delivered answer as dropped.
  auto settled = [&]() -> std::optional<std::expected<MqttRecoveryAccepted, AnswerFailure>> {
    if (slot->answer) {
      MqttRecoveryAccepted answer = std::move(*slot->answer);
      slot->answer.reset();
      return answer;
    }
    if (!slot->sender_open) return std::unexpected(AnswerFailure::Dropped);
    return std::nullopt;
  };
  auto doorbell = std::make_shared<detail::Doorbell>(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    const std::lock_guard lock(slot->mutex);
    if (auto done = settled()) co_return std::move(*done);
    // Registered under the lock that covered the check, so a reply sent from here on finds the
    // doorbell and rings it.
    slot->waiter = doorbell;
  }
  // The result is ignored on purpose: the slot is checked again under the lock, so an answer that
  // arrives just as the timer fires still counts.
  co_await wait_for(*doorbell, deadline - std::chrono::steady_clock::now());
  const std::lock_guard lock(slot->mutex);
  slot->waiter.reset();
  if (auto done = settled()) co_return std::move(*done);
  // Nobody answers after this: the late answer is dropped.
  slot->receiver_open = false;
  co_return std::unexpected(AnswerFailure::TimedOut);
}

// Holds its shared parts by value for as long as it waits. Each error return after the flag is
// claimed clears it again, otherwise later requests would stay Busy.
asio::awaitable<std::expected<MqttRecoveryAccepted, MqttRecoveryError>> run_request(
    std::shared_ptr<detail::RecoverySenders> senders,
    std::shared_ptr<std::atomic<std::uint64_t>> next_request_id, std::shared_ptr<std::atomic<bool>> in_flight,
    std::chrono::steady_clock::duration answer_limit, MqttRecoveryReason reason) {
  // A refused request still uses up its number.
  const std::uint64_t number = next_request_id->fetch_add(1);
  std::string request_id = "mqtt-recovery-" + std::to_string(number);
  // Tests and claims in one atomic step: of two simultaneous callers only one sees false and goes
  // on. The loser must not clear the flag, as it belongs to the winner.
  if (in_flight->exchange(true)) co_return std::unexpected(MqttRecoveryError::Busy);

  auto slot = std::make_shared<detail::RecoveryReplySlot>();
  {
    detail::RecoveryChannel& channel = *senders->channel;
    std::unique_lock lock(channel.mutex);
    // The flag alone doesn't prove the queue empty: a request that timed out before the receiver
    // took it has cleared the flag but is still queued.
    if (!channel.receiver_open || channel.queued) {
      lock.unlock();
      in_flight->store(false);
      co_return std::unexpected(MqttRecoveryError::Busy);
    }
    // The reply travels inside the request, so destroying the request anywhere unanswered closes
    // the slot and ends the wait below early.
    channel.queued.emplace(
        MqttRecoveryRequest{request_id, in_flight, detail::make_recovery_reply(slot), reason});
    if (channel.waiter) channel.waiter->ring();
  }

  auto answer = co_await await_answer(std::move(slot), answer_limit);
  if (!answer) {
    in_flight->store(false);
    co_return std::unexpected(answer.error() == AnswerFailure::TimedOut ? MqttRecoveryError::NotAcknowledged
                                                                        : MqttRecoveryError::Busy);
  }
  // Only an accepted reconnect keeps the flag: the supervisor clears it.
  if (answer->outcome == MqttRecoveryOutcome::already_healthy || !answer->accepted) in_flight->store(false);
  co_return std::move(*answer);
}

}  // namespace

std::string_view reason_name(MqttRecoveryReason reason) {
  for (const auto& [value, name] : kReasonNames) {
    if (value == reason) return name;
  }
  // Reached only by a value that has no row in the table.
  return "startup";
}

std::optional<MqttRecoveryReason> parse_recovery_reason(std::string_view text) {
  for (const auto& [value, name] : kReasonNames) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::string_view outcome_name(MqttRecoveryOutcome outcome) {
  return outcome == MqttRecoveryOutcome::already_healthy ? "already_healthy" : "recovering";
}

// Gives a bare quoted string, which the object below embeds as its "outcome" value.
std::string to_json(MqttRecoveryOutcome outcome) {
  std::string out;
  append_json_string(out, outcome_name(outcome));
  return out;
}

std::string to_json(const MqttRecoveryAccepted& answer) {
  std::string out = "{\"accepted\":";
  out += answer.accepted ? "true" : "false";
  out += ",\"outcome\":";
  out += to_json(answer.outcome);
  out += ",\"request_id\":";
  append_json_string(out, answer.request_id);
  out += ",\"worker_generation\":";
  // A missing generation is written as an unquoted null, so the key is present either way.
  out += answer.worker_generation ? std::to_string(*answer.worker_generation) : "null";
  out += '}';
  return out;
}

// --- MqttRecoveryReply

MqttRecoveryReply detail::make_recovery_reply(std::shared_ptr<detail::RecoveryReplySlot> slot) {
  return MqttRecoveryReply(std::move(slot));
}

MqttRecoveryReply::MqttRecoveryReply(std::shared_ptr<detail::RecoveryReplySlot> slot)
    : slot_(std::move(slot)) {}
// Leaves the source empty, so its destructor closes nothing and the asker goes on waiting for the
// new owner.
MqttRecoveryReply::MqttRecoveryReply(MqttRecoveryReply&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)) {}
MqttRecoveryReply& MqttRecoveryReply::operator=(MqttRecoveryReply&& other) noexcept {
  if (this != &other) {
    // The reply held so far is given up unanswered; closing it releases its asker at once instead
    // of at the time limit.
    close();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}
MqttRecoveryReply::~MqttRecoveryReply() {
  close();
}

// Returns false also on a reply that was moved from or already used. Whether or not the asker
// still listens, the slot is let go, so the destructor has nothing left to close.
bool MqttRecoveryReply::send(MqttRecoveryAccepted answer) {
  if (!slot_) return false;
  bool delivered = false;
  {
    const std::lock_guard lock(slot_->mutex);
    if (slot_->receiver_open) {
      slot_->answer.emplace(std::move(answer));
      delivered = true;
    }
    slot_->sender_open = false;
    if (slot_->waiter) slot_->waiter->ring();
  }
  slot_.reset();
  return delivered;
}

// Closes the sender without storing an answer, which await_answer reads as Dropped. Does nothing
// after send() or a move.
void MqttRecoveryReply::close() {
  if (!slot_) return;
  {
    const std::lock_guard lock(slot_->mutex);
    slot_->sender_open = false;
    if (slot_->waiter) slot_->waiter->ring();
  }
  slot_.reset();
}

// --- MqttRecoveryReceiver

MqttRecoveryReceiver::MqttRecoveryReceiver(std::shared_ptr<detail::RecoveryChannel> channel)
    : channel_(std::move(channel)) {}
MqttRecoveryReceiver::MqttRecoveryReceiver(MqttRecoveryReceiver&& other) noexcept
    : channel_(std::exchange(other.channel_, nullptr)) {}
MqttRecoveryReceiver& MqttRecoveryReceiver::operator=(MqttRecoveryReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::exchange(other.channel_, nullptr);
  }
  return *this;
}
MqttRecoveryReceiver::~MqttRecoveryReceiver() {
  close();
}

void MqttRecoveryReceiver::close() {
  if (!channel_) return;
  std::optional<MqttRecoveryRequest> dropped;
  {
    const std::lock_guard lock(channel_->mutex);
    // From here on run_request refuses new requests with Busy.
    channel_->receiver_open = false;
    dropped = std::move(channel_->queued);
    // Moving out of an optional leaves it engaged, so it must be emptied explicitly or the queue
    // would still look full.
    channel_->queued.reset();
  }
  // The dropped request's reply closes here, outside the channel's lock.
  dropped.reset();
  channel_.reset();
}

// The queue is checked before the senders, so a last request is still handed out after every
// handle has gone; Closed follows only once it is empty.
std::expected<MqttRecoveryRequest, RecoveryReceiveError> MqttRecoveryReceiver::try_receive() {
  if (!channel_) return std::unexpected(RecoveryReceiveError::Closed);
  const std::lock_guard lock(channel_->mutex);
  if (channel_->queued) {
    MqttRecoveryRequest request = std::move(*channel_->queued);
    channel_->queued.reset();
    return request;
  }
  if (!channel_->senders_open) return std::unexpected(RecoveryReceiveError::Closed);
  return std::unexpected(RecoveryReceiveError::Empty);
}

asio::awaitable<std::optional<MqttRecoveryRequest>> MqttRecoveryReceiver::receive() {
  // A copy of its own keeps the channel alive if the receiver is moved or destroyed during the
  // wait.
  std::shared_ptr<detail::RecoveryChannel> channel = channel_;
  if (!channel) co_return std::nullopt;
  auto doorbell = std::make_shared<detail::Doorbell>(co_await asio::this_coro::executor);
  // A ring only says that something may have changed, so each pass reads the state afresh under
  // the lock before it returns or parks again.
  while (true) {
    {
      const std::lock_guard lock(channel->mutex);
      channel->waiter.reset();
      if (channel->queued) {
        MqttRecoveryRequest request = std::move(*channel->queued);
        channel->queued.reset();
        co_return request;
      }
      if (!channel->senders_open || !channel->receiver_open) co_return std::nullopt;
      channel->waiter = doorbell;
    }
    if (!co_await wait_for(*doorbell, std::nullopt)) {
      // The wait was cancelled.
      const std::lock_guard lock(channel->mutex);
      channel->waiter.reset();
      co_return std::nullopt;
    }
  }
}

// --- MqttRecoveryHandle

std::pair<MqttRecoveryHandle, MqttRecoveryReceiver> MqttRecoveryHandle::channel(
    std::chrono::steady_clock::duration answer_limit) {
  auto channel = std::make_shared<detail::RecoveryChannel>();
  MqttRecoveryHandle handle;
  // Copies of the handle share this one object, and a running request holds it too. The channel
  // therefore closes only when the last handle and the last request are gone.
  handle.senders_ = std::make_shared<detail::RecoverySenders>(channel);
  handle.next_request_id_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  handle.in_flight_ = std::make_shared<std::atomic<bool>>(false);
  handle.answer_limit_ = answer_limit;
  return {std::move(handle), MqttRecoveryReceiver(std::move(channel))};
}

// Nothing is numbered or claimed until the returned awaitable is awaited.
asio::awaitable<std::expected<MqttRecoveryAccepted, MqttRecoveryError>> MqttRecoveryHandle::request(
    MqttRecoveryReason reason) const {
  // The coroutine owns copies of the shared parts, so the handle may go
  // while the request waits.
  return run_request(senders_, next_request_id_, in_flight_, answer_limit_, reason);
}

}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
