/*
 * Takes a worker generation from configuration to a ready client: the options are computed for the
 * current time, completed with TLS settings where needed, and handed to make_client, whose request
 * and event halves are kept beside the topics.
 */
#include "mqtt/client/mqtt_client.hpp"

#include <chrono>
#include <utility>

#include "quorval/transport/tls.hpp"

namespace keshd::mqtt::client {

std::expected<MqttClient, ClientError> MqttClient::create(const config::DaemonConfig& config,
                                                          std::string_view fallback_user,
                                                          std::string_view fallback_password,
                                                          boost::asio::any_io_executor executor) {
  auto setup = client_options(config, fallback_user, fallback_password, std::chrono::system_clock::now());
  if (!setup) return std::unexpected(std::move(setup.error()));
  using quorval::mqtt::Transport;
  // client_options leaves `tls` unset, so it must be filled in before the options are moved into
  // make_client.
  if (setup->options.transport == Transport::Tls || setup->options.transport == Transport::Wss)
    setup->options.tls = quorval::transport::tls::default_tls_config().config;
  auto client = quorval::mqtt::make_client(std::move(executor), std::move(setup->options), kRequestCapacity);
  return MqttClient{std::move(client.requests), std::move(client.events), std::move(setup->topics)};
}

}  // namespace keshd::mqtt::client
