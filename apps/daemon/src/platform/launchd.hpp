#pragma once

// The daemon as a launchd agent: a property list in ~/Library/LaunchAgents,
// driven through `launchctl` in the user's GUI domain.

#include <string>

#include "platform/service_manager.hpp"

namespace keshd::platform {

class LaunchdAgent final : public ServiceManager {
 public:
  explicit LaunchdAgent(std::string label) : label_(std::move(label)) {}

  std::filesystem::path definition_path(const std::filesystem::path& user_home) const override;
  std::expected<std::string, ServiceError> render(const ServiceDefinition& definition) const override;
  bool is_loaded() const override;
  std::expected<void, ServiceError> restart() const override;
  std::expected<void, ServiceError> load(const std::filesystem::path& definition) const override;
  void unload() const override;

 private:
  std::string domain() const;  // gui/<uid>
  std::string target() const;  // gui/<uid>/<label>
  std::string label_;
};

}  // namespace keshd::platform
