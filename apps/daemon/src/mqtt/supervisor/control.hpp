#pragma once

// The supervisor's control messages (from its handle and the watchdog) and
// the events it sends to the daemon server.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/sync/oneshot.hpp"
#include "mqtt/supervisor/worker_types.hpp"

namespace keshd::mqtt::supervisor {

inline constexpr std::size_t kControlCapacity = 32;

namespace control {
// From the watchdog: always acted upon.
struct Rebuild {
  std::string reason;
};
// From the daemon server: acted upon only while it names the live generation.
struct RebuildGeneration {
  std::uint64_t generation = 0;
  std::uint64_t worker_generation = 0;
  std::string reason;
};
// The daemon server restored its state for this generation; answered true
// once the current worker accepted it.
struct MarkReady {
  std::uint64_t generation = 0;
  std::uint64_t worker_generation = 0;
  core::sync::OneshotSender<bool> reply;
};
}  // namespace control

using MqttControl = std::variant<control::Rebuild, control::RebuildGeneration, control::MarkReady>;

namespace supervisor_event {
// The first four are forwarded worker events, unchanged.
using TransportConnected = worker_event::TransportConnected;
using SubscriptionsRestored = worker_event::SubscriptionsRestored;
using GenerationReady = worker_event::GenerationReady;
using TransportLost = worker_event::TransportLost;
// A replacement worker was started.
struct GenerationStarted {
  std::uint64_t generation = 0;  // the last connection generation, which the new worker continues from
  std::uint64_t worker_generation = 0;
  std::string reason;  // why the generation was rebuilt
  bool operator==(const GenerationStarted&) const = default;
};
// The supervisor has ended.
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
}  // namespace supervisor_event

// Alternatives in this order; their index is the event's tag.
using MqttSupervisorEvent =
    std::variant<supervisor_event::TransportConnected, supervisor_event::SubscriptionsRestored,
                 supervisor_event::GenerationReady, supervisor_event::TransportLost,
                 supervisor_event::GenerationStarted, supervisor_event::Stopped>;

}  // namespace keshd::mqtt::supervisor
