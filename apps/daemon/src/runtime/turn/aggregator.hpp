#pragma once

// TurnAggregator: the per-runtime record of the turn in progress, created
// when the runtime is registered and dropped with it. This holds what the
// runtime table and its idle detach need: whether a turn is open (its id),
// and the three marks an idle detach sets before the turn is closed with a
// time-out reply.

#include <optional>
#include <string>

namespace keshd::runtime::turn {

// The turn currently open.
struct OpenTurn {
  std::string turn_id;  // random UUID v4, hyphenated lower case
  bool operator==(const OpenTurn&) const = default;
};

class TurnAggregator {
 public:
  TurnAggregator() = default;

  // Opens a turn with a fresh id when none is open; otherwise nothing.
  void ensure_turn_started();

  bool has_open_turn() const { return open_turn_.has_value(); }
  const std::optional<OpenTurn>& open_turn() const { return open_turn_; }

  // Marks of an idle detach: the turn has started, it ended by idle time-out,
  // and (with an approval still pending) by approval time-out.
  void mark_turn_started() { turn_started_ = true; }
  void mark_ended_by_idle_timeout() { ended_by_idle_timeout_ = true; }
  void mark_ended_by_approval_timeout() { ended_by_approval_timeout_ = true; }
  bool turn_started() const { return turn_started_; }
  bool ended_by_idle_timeout() const { return ended_by_idle_timeout_; }
  bool ended_by_approval_timeout() const { return ended_by_approval_timeout_; }

 private:
  std::optional<OpenTurn> open_turn_;
  bool turn_started_ = false;
  bool ended_by_idle_timeout_ = false;
  bool ended_by_approval_timeout_ = false;
};

}  // namespace keshd::runtime::turn
