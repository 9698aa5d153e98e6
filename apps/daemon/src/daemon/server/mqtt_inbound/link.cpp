/*
 * Exposes a supervisor as the three callables of an MqttLink, so the inbound and generation code
 * can use it without naming its class. Each callable forwards its arguments and returns the
 * supervisor's own result.
 */
#include "daemon/server/mqtt_inbound/link.hpp"

namespace keshd::daemon::server::mqtt_inbound {

MqttLink link_to_supervisor(const mqtt::supervisor::MqttSupervisor& supervisor) {
  // The callables copy this plain pointer and own nothing, so the supervisor must outlive the
  // link.
  const mqtt::supervisor::MqttSupervisor* link = &supervisor;
  return MqttLink{
      .dispose_inbound =
          [link](std::uint64_t id, MqttInboundDisposition disposition) {
            return link->dispose_inbound(id, std::move(disposition));
          },
      .mark_generation_ready =
          [link](std::uint64_t generation, std::uint64_t worker_generation) {
            return link->mark_generation_ready(generation, worker_generation);
          },
      .request_rebuild_for_generation =
          [link](std::uint64_t generation, std::uint64_t worker_generation, std::string reason) {
            return link->request_rebuild_for_generation(generation, worker_generation, std::move(reason));
          },
  };
}

}  // namespace keshd::daemon::server::mqtt_inbound
