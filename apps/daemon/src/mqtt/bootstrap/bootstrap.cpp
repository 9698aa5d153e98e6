/*
 * Folds the cloud's broker answer into the daemon's MQTT configuration. A usable broker replaces
 * the one in memory and, if the address changed, is saved to disk; a failed fetch or an answer
 * without a broker leaves the configuration alone. A last check warns when no address is known
 * after any of these paths.
 */
#include "mqtt/bootstrap/bootstrap.hpp"

#include <string>
#include <utility>

#include "config/edit/config_edit.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::mqtt::bootstrap {

namespace {

constexpr std::string_view kLogTarget = "keshd::mqtt::bootstrap";

// The in-memory change comes first and does not depend on the write, so this run uses the new
// broker even if saving fails.
void apply_broker(const backend::BootstrapMqttOverride& broker, config::MqttConfig& mqtt,
                  const Layout& layout, const std::filesystem::path& config_path) {
  // A copy, because the next line overwrites the address that the log and the comparison need.
  const std::string previous = mqtt.broker_url;
  mqtt.broker_url = broker.broker_url;
  // A credential missing from the answer keeps its configured value; username and password are
  // replaced independently.
  if (broker.username) mqtt.username = broker.username;
  if (broker.password) mqtt.password = broker.password;
  log::info(kLogTarget, "applied bootstrap mqtt override from cloud api",
            {{"previous_broker", previous}, {"broker", mqtt.broker_url}});
  // An unchanged address skips the write, so a normal start does not touch daemon.toml.
  if (mqtt.broker_url != previous) persist_broker_url(layout, config_path, mqtt.broker_url);
}

// Changes nothing and only picks the warning that fits, depending on whether an earlier address is
// there to fall back on.
void keep_configured_broker(const config::MqttConfig& mqtt) {
  if (!text::is_blank(mqtt.broker_url)) {
    log::warn(kLogTarget,
              "cloud api bootstrap returned no MQTT broker; continuing with the last-known address from "
              "daemon.toml (cloud config may be misconfigured)",
              {{"broker", mqtt.broker_url}});
    return;
  }
  log::warn(kLogTarget,
            "cloud api bootstrap returned no MQTT broker and no last-known address is on disk; MQTT stays "
            "down until the cloud config is fixed");
}

}  // namespace

boost::asio::awaitable<void> apply_bootstrap_overrides(std::shared_ptr<backend::Backend> backend,
                                                       config::DaemonConfig& config, Layout layout,
                                                       std::filesystem::path config_path) {
  // The backend is held by value, so it stays alive across this wait; config is a reference and
  // relies on the caller.
  auto answer = co_await backend->fetch_bootstrap_mqtt();
  // Everything below runs without waiting.
  config::MqttConfig& mqtt = config.mqtt;
  if (!answer) {
    log::warn(kLogTarget,
              "bootstrap mqtt fetch failed; relying on last-known broker in daemon.toml if present",
              {{"error", answer.error().message()}});
  } else if (*answer && !text::is_blank((*answer)->broker_url)) {
    apply_broker(**answer, mqtt, layout, config_path);
  } else {
    keep_configured_broker(mqtt);
  }
  // Also reached when the answer had no broker and none was configured, so that case logs this
  // warning after the one from keep_configured_broker.
  if (text::is_blank(mqtt.broker_url))
    log::warn(kLogTarget,
              "no MQTT broker configured (bootstrap fetch failed or invite had no `?broker=`); HTTP/local "
              "control plane will start and MQTT/collab will retry once a broker is known");
}

// Only the address is written, not the credentials. A failed write is logged and not reported to
// the caller.
void persist_broker_url(const Layout& layout, const std::filesystem::path& config_path,
                        std::string_view broker_url) {
  auto written = config::edit::set_config_toml_value(layout, config_path, "mqtt.broker_url",
                                                     quorval::records::TomlValue(std::string(broker_url)));
  if (written) {
    log::info(kLogTarget, "persisted bootstrap broker to daemon.toml as last-known",
              {{"broker", std::string(broker_url)}, {"path", text::path_text(config_path)}});
    return;
  }
  log::warn(kLogTarget,
            "could not persist bootstrap broker; it stays in-memory only and will be lost on restart",
            {{"error", written.error().message}, {"path", text::path_text(config_path)}});
}

}  // namespace keshd::mqtt::bootstrap
