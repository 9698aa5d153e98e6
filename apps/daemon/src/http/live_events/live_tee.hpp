#pragma once

// The live tee: a copy of every live publication the daemon makes, for local
// clients of the HTTP live-event stream. A broadcast channel that keeps the
// last `capacity` events: each receiver reads every event sent after it
// subscribed, in order; one that falls more than `capacity` events behind
// skips the oldest and is told how many it lost. A send never waits, and a
// send that finds no receiver is dropped. Copies of a sender share the
// channel; it may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace keshd::http::live_events {

// One copy of a live publication: the session's live topic and the encoded
// envelope.
struct LiveTeeEvent {
  std::string topic;
  std::vector<std::uint8_t> payload;

  bool operator==(const LiveTeeEvent&) const = default;
};

inline constexpr std::size_t kLiveTeeCapacity = 1024;

namespace detail {
struct LiveTeeState;
}

// What try_receive found besides an event.
struct LiveTeeEmpty {};
struct LiveTeeLagged {
  std::uint64_t skipped = 0;
};
using LiveTeeReceived = std::variant<LiveTeeEvent, LiveTeeEmpty, LiveTeeLagged>;

class LiveTeeReceiver {
 public:
  LiveTeeReceiver(LiveTeeReceiver&& other) noexcept;
  LiveTeeReceiver& operator=(LiveTeeReceiver&& other) noexcept;
  LiveTeeReceiver(const LiveTeeReceiver&) = delete;
  LiveTeeReceiver& operator=(const LiveTeeReceiver&) = delete;
  ~LiveTeeReceiver();

  // The next event, Empty when none is waiting, or Lagged (once) when
  // events were overwritten before this receiver read them.
  LiveTeeReceived try_receive();

 private:
  friend class LiveTeeSender;
  LiveTeeReceiver(std::shared_ptr<detail::LiveTeeState> state, std::uint64_t next);
  void release();

  std::shared_ptr<detail::LiveTeeState> state_;
  std::uint64_t next_ = 0;
};

class LiveTeeSender {
 public:
  // A new channel and its first receiver.
  static std::pair<LiveTeeSender, LiveTeeReceiver> channel(std::size_t capacity = kLiveTeeCapacity);

  // Stores the event for every current receiver; false (and nothing kept)
  // when there is none.
  bool send(LiveTeeEvent event) const;
  // A receiver of the events sent from now on.
  LiveTeeReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  explicit LiveTeeSender(std::shared_ptr<detail::LiveTeeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LiveTeeState> state_;
};

}  // namespace keshd::http::live_events
