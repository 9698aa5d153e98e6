#pragma once

// The supervisor task body; MqttSupervisor::spawn starts it. One task owns
// all supervisor state and learns everything through its input channels.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "mqtt/supervisor/supervisor.hpp"

namespace keshd::mqtt::supervisor {

struct SupervisorTaskInputs {
  // Workers run here, beside (not inside) the supervisor's own strand.
  boost::asio::any_io_executor worker_executor;
  config::DaemonConfig config;
  std::filesystem::path config_path;
  std::string username;
  std::string password;  // for the first worker only
  std::shared_ptr<backend::Backend> backend;

  core::sync::Receiver<std::monostate> shutdown;
  core::sync::Receiver<publisher::MqttCommand> commands;
  core::sync::Receiver<InboundDisposition> dispositions;
  core::sync::Receiver<MqttControl> control;
  MqttRecoveryReceiver recovery;

  core::sync::Sender<MqttSupervisorEvent> events;
  core::sync::Sender<MqttInbound> inbound;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<SharedSnapshot> snapshot;
  std::shared_ptr<MqttHeartbeat> heartbeat;

  SupervisorParts parts;
};

boost::asio::awaitable<void> run_supervisor(SupervisorTaskInputs inputs);

}  // namespace keshd::mqtt::supervisor
