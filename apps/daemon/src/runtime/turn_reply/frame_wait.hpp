#pragma once

// Receiving the next frame of a checked-out turn with a deadline. The
// receiver is looked at before the deadline is: a frame already queued is
// delivered even when the deadline has passed. Otherwise the result is the
// next frame to arrive before the deadline, Closed once every sender is gone
// and nothing is queued, or TimedOut. A frame is never lost to the race
// between its arrival and the deadline.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "runtime/events/frame.hpp"
#include "runtime/turn_reply/clock.hpp"

namespace keshd::runtime::turn_reply {

enum class FrameWaitEnd { Closed, TimedOut };

boost::asio::awaitable<std::expected<events::AcpEventFrame, FrameWaitEnd>> receive_frame_until(
    events::EventReceiver& receiver, TurnClock& clock, Instant deadline);

}  // namespace keshd::runtime::turn_reply
