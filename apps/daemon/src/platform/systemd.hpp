#pragma once

// The daemon as a systemd user unit "<label>.service", driven through
// `systemctl --user`.

#include <string>

#include "platform/service_manager.hpp"

namespace keshd::platform {

class SystemdUserService final : public ServiceManager {
 public:
  explicit SystemdUserService(std::string label) : label_(std::move(label)) {}

  // $XDG_CONFIG_HOME/systemd/user/<label>.service, with ~/.config when the
  // variable is unset or not an absolute path (where systemd looks too).
  std::filesystem::path definition_path(const std::filesystem::path& user_home) const override;
  std::expected<std::string, ServiceError> render(const ServiceDefinition& definition) const override;
  bool is_loaded() const override;
  std::expected<void, ServiceError> restart() const override;
  std::expected<void, ServiceError> load(const std::filesystem::path& definition) const override;
  void unload() const override;

 private:
  std::string unit() const { return label_ + ".service"; }
  std::string label_;
};

}  // namespace keshd::platform
