/*
 * Turns a MosquittoConfig into the text of a mosquitto.conf, one directive per line, without
 * checking the values or touching the disk.
 */
#include "mosquitto_config.hpp"

namespace quorval::testing {

std::string render_mosquitto_config(const MosquittoConfig& config) {
  std::string text;
  auto line = [&text](const std::string& directive) { text += directive + "\n"; };
  // Login rules apply to every listener alike.
  line("per_listener_settings false");
  line("persistence false");
  line("log_dest stderr");
  if (config.log_packets) line("log_type all");
  line("user " + config.run_as);
  if (config.password_file) {
    line("allow_anonymous false");
    line("password_file " + config.password_file->string());
  } else {
    line("allow_anonymous true");
  }
  line("listener " + std::to_string(config.tcp_port) + " 127.0.0.1");
  if (config.tls_port) {
    // certfile and keyfile belong to the listener line before them, so this block must follow the
    // plain listener, which stays unencrypted.
    line("listener " + std::to_string(*config.tls_port) + " 127.0.0.1");
    line("certfile " + config.cert_chain_path.string());
    line("keyfile " + config.key_path.string());
  }
  return text;
}

}  // namespace quorval::testing
