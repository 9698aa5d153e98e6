// The daemon's own requests: the MQTT broker it must use, its heartbeat and
// the build it runs. The bootstrap answer holds the broker password, so it
// is read without ever quoting a value in an error.

#include <utility>

#include "backend/cloud_api/answers/bootstrap.hpp"
#include "backend/cloud_api/answers/read.hpp"
#include "backend/cloud_api/answers/team_config.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "quorval/types/version.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace transport = quorval::transport;
using Shared = CloudApiBackend::Shared;

// The keys in describe() are what the cloud reads; changing one changes the request, while
// renaming a member does not.
struct ClientVersionReq {
  std::string client_type;
  std::string version;
  std::string device_id;

  static constexpr auto describe() {
    using R = ClientVersionReq;
    namespace rec = quorval::records;
    return rec::record("ClientVersionReq", rec::field("clientType", &R::client_type),
                       rec::field("version", &R::version), rec::field("deviceId", &R::device_id));
  }
};

// The result has two levels that callers must test apart: an error when the send or the parsing
// fails, and an empty optional when the answer is readable but has no mqtt part.
Pending<std::optional<BootstrapMqttOverride>> read_bootstrap(Pending<transport::HttpResponse> sent) {
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto bootstrap = read_credential_answer<BootstrapResponse>(answer->body);
  if (!bootstrap) co_return std::unexpected(std::move(bootstrap.error()));
  if (!bootstrap->mqtt) co_return std::optional<BootstrapMqttOverride>();
  BootstrapMqttPayload& mqtt = *bootstrap->mqtt;
  // Braced initializers run from left to right, so broker_url sees mqtt whole before the username
  // and password are moved out of it.
  co_return BootstrapMqttOverride{.broker_url = broker_url(mqtt),
                                  .username = std::move(mqtt.username),
                                  .password = std::move(mqtt.password)};
}

// An ok of false is passed on as a value; only a failed request becomes an error.
Pending<std::optional<bool>> read_ack(Pending<report_client_version::ClientVersionAck> sent) {
  auto ack = co_await std::move(sent);
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return ack->ok;
}

}  // namespace

// Uses the plain send instead of get, since read_bootstrap needs the raw body for its own
// credential reader.
Pending<std::optional<BootstrapMqttOverride>> CloudApiBackend::fetch_bootstrap_mqtt() {
  return read_bootstrap(send(Method::Get, "/v1/config/bootstrap", std::nullopt, std::nullopt));
}

// post_once makes a single attempt, so a 401 here is not followed by a second try with a new
// token.
Pending<void> CloudApiBackend::heartbeat() {
  return post_once(shared_, "/v1/heartbeat", std::nullopt);
}

Pending<std::optional<bool>> CloudApiBackend::report_client_version(std::string_view device_id) {
  const ClientVersionReq body{.client_type = "daemon",
                              .version = std::string(quorval::types::kVersion),
                              .device_id = std::string(device_id)};
  return read_ack(post<report_client_version::ClientVersionAck>(
      "/v1/teams/" + percent_encode(shared_->config.team_id) + "/client-version", body, std::nullopt));
}

}  // namespace keshd::backend::cloud_api
