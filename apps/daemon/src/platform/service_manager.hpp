#pragma once

// The per-user service manager that keeps the daemon running: a systemd user
// unit on Linux, a launchd agent on macOS. Each writes its own definition
// file and drives its own control program; the install and restart steps
// around them are the same.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace keshd::platform {

struct ServiceError {
  std::string message;
};

// What the definition file names.
struct ServiceDefinition {
  std::filesystem::path program;  // run with the single argument "start"
  std::filesystem::path out_log;  // the program's standard output, appended
  std::filesystem::path err_log;  // the program's standard error, appended
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Where the definition file lies for a user whose home is `user_home`.
  virtual std::filesystem::path definition_path(const std::filesystem::path& user_home) const = 0;
  // The definition file's text: run the program at login and again whenever it exits.
  virtual std::expected<std::string, ServiceError> render(const ServiceDefinition& definition) const = 0;

  // True when the control program ran and reports the service as installed.
  virtual bool is_loaded() const = 0;
  // Restarts the loaded service, stopping the running instance first.
  virtual std::expected<void, ServiceError> restart() const = 0;
  // Loads the service from the definition file just written, which starts it.
  virtual std::expected<void, ServiceError> load(const std::filesystem::path& definition) const = 0;
  // Unloads the service and stops it; whether that worked is not reported.
  virtual void unload() const = 0;
};

// The service manager of the system this program was built for.
std::unique_ptr<ServiceManager> native_service_manager(std::string_view label);

}  // namespace keshd::platform
