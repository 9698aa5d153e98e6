/*
 * Chooses one broker address from the bootstrap answer.
 */
#include "backend/cloud_api/answers/bootstrap.hpp"

#include "quorval/types/text.hpp"

namespace keshd::backend::cloud_api {

std::string broker_url(const BootstrapMqttPayload& mqtt) {
  if (!quorval::types::text::is_blank(mqtt.url)) return mqtt.url;
  // Unlike url, tcp_url is not tested for blankness.
  return mqtt.tcp_url.value_or(std::string());
}

}  // namespace keshd::backend::cloud_api
