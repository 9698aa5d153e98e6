#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorval::testing {

// What one test broker's mosquitto.conf says.
struct MosquittoConfig {
  std::uint16_t tcp_port = 0;
  std::optional<std::uint16_t> tls_port;
  std::filesystem::path cert_chain_path;  // with tls_port
  std::filesystem::path key_path;         // with tls_port
  std::optional<std::filesystem::path> password_file;
  // The account the broker keeps when started as root; mosquitto would
  // otherwise switch to its own user, which cannot read our 0600 files.
  std::string run_as;
  // Every packet in and out in the log ("Received PUBACK from …").
  bool log_packets = false;
};

std::string render_mosquitto_config(const MosquittoConfig& config);

}  // namespace quorval::testing
