#pragma once

// The bootstrap answer: the MQTT broker the cloud tells the daemon to use,
// with its login. It carries a broker password: read it with
// read_credential_answer (read.hpp) and never print it.

#include <optional>
#include <string>

#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

struct BootstrapMqttPayload {
  std::string url;                     // the preferred broker address
  std::optional<std::string> tcp_url;  // used only when url is blank
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BootstrapMqttPayload&) const = default;

  static constexpr auto describe() {
    using R = BootstrapMqttPayload;
    namespace rec = quorval::records;
    return rec::record("BootstrapMqttPayload", rec::field("url", &R::url), rec::field("tcpUrl", &R::tcp_url),
                       rec::field("username", &R::username), rec::field("password", &R::password));
  }
};

struct BootstrapResponse {
  std::optional<BootstrapMqttPayload> mqtt;  // none (absent or null): no broker given

  bool operator==(const BootstrapResponse&) const = default;

  static constexpr auto describe() {
    using R = BootstrapResponse;
    namespace rec = quorval::records;
    return rec::record("BootstrapResponse", rec::field("mqtt", &R::mqtt));
  }
};

// The broker address to connect to: "url" as sent when it holds a character
// that is not white space, else "tcpUrl", else the empty text.
std::string broker_url(const BootstrapMqttPayload& mqtt);

}  // namespace keshd::backend::cloud_api
