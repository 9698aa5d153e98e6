#pragma once

// AcpEventFrame: one agent event on its way to the runtime that owns the
// agent session, and the runtime's own bounded channel of frames.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/sync/channel.hpp"
#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime::events {

struct AcpEventFrame {
  std::string acp_session_id;
  kesh::AcpEvent event;
  // The request this event answers; never an empty text.
  std::optional<std::string> reply_to;

  // A frame without reply-to.
  AcpEventFrame(std::string session_id, kesh::AcpEvent event);

  // The frame marked as the answer to `reply_to`; an empty text, like none,
  // leaves it unmarked.
  AcpEventFrame with_reply_to(std::optional<std::string> reply_to) &&;

  bool operator==(const AcpEventFrame&) const = default;
};

// A runtime's event channel holds this many frames; the backend's side waits
// beyond that (see EventSink).
inline constexpr std::size_t kRuntimeEventCapacity = 256;

using EventSender = core::sync::Sender<AcpEventFrame>;
// Awaiting callers read a checked-out receiver with receive_until, which
// delivers a queued frame even once the deadline has passed.
using EventReceiver = core::sync::Receiver<AcpEventFrame>;

std::pair<EventSender, EventReceiver> runtime_event_channel();

}  // namespace keshd::runtime::events
