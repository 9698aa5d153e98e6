#pragma once

// The broker address from the team cloud's bootstrap answer, folded into the
// in-memory DaemonConfig; a changed address is also written to daemon.toml
// as the last-known broker, so a later start can connect while the cloud is
// out of reach. Nothing here fails: every failure is logged and the
// configuration is left as it was. Credentials from the answer stay in
// memory only.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string_view>

#include "backend/backend.hpp"
#include "config/daemon_config.hpp"
#include "core/layout.hpp"

namespace keshd::mqtt::bootstrap {

// Asks the backend for the bootstrap broker and applies it to `config`. Its
// only wait is for the backend's answer: a caller's time limit can cut that
// wait but never leaves `config` half changed. `config` must outlive the
// call.
boost::asio::awaitable<void> apply_bootstrap_overrides(std::shared_ptr<backend::Backend> backend,
                                                       config::DaemonConfig& config, Layout layout,
                                                       std::filesystem::path config_path);

// Writes mqtt.broker_url into the daemon.toml at `config_path`; logs the
// outcome.
void persist_broker_url(const Layout& layout, const std::filesystem::path& config_path,
                        std::string_view broker_url);

}  // namespace keshd::mqtt::bootstrap
