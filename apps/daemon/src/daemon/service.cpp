/*
 * Installs, restarts and removes the per-user background service through a
 * platform::ServiceManager. Each operation has a short form that picks the native manager and a
 * full form that takes one, so the logic can run against another manager. Installing checks the
 * binary, creates the folders, writes the rendered definition and only then loads or restarts.
 * Failures come back as ServiceError values, with system errors turned into text.
 */
#include "daemon/service.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "daemon/identity.hpp"
#include "quorval/fileio/io.hpp"

namespace keshd::daemon::service {
namespace {

namespace fs = std::filesystem;

ServiceError os_failure(const std::error_code& error) {
  return ServiceError{os_error_text(error)};
}

std::optional<fs::path> user_home() {
  // HOME wins when it is set and not empty; with HOME="" the password database decides.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when there is no entry, so found is checked as well. The entry's
  // strings point into buffer, and the returned path takes its own copy.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::expected<void, ServiceError> create_dirs(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(os_failure(error));
  return {};
}

std::expected<void, ServiceError> write_file(const fs::path& path, std::string_view text) {
  // Truncates an earlier definition in place. The mode counts only for a new file and is cut by
  // the umask: 0666 under 022 gives 0644.
  auto fd = quorval::fileio::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(os_failure(fd.error()));
  if (auto written = quorval::fileio::write_all(fd->get(), text); !written) {
    return std::unexpected(os_failure(written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, ServiceError> install_service(const Layout& layout) {
  return install_service(layout, *platform::native_service_manager(kServiceLabel));
}

std::expected<void, ServiceError> install_service(const Layout& layout,
                                                  const platform::ServiceManager& manager) {
  const fs::path exe = layout.keshd_binary();
  struct stat status {};
  // Checked before anything is created. stat follows links, so a dangling link counts as missing.
  if (::stat(exe.c_str(), &status) != 0) {
    return std::unexpected(ServiceError{"keshd binary not found at " + exe.string()});
  }
  const auto home = user_home();
  if (!home) return std::unexpected(ServiceError{"no home dir"});

  const fs::path definition = manager.definition_path(*home);
  if (auto made = create_dirs(definition.parent_path()); !made) return made;
  const fs::path logs = layout.logs_dir();
  if (auto made = create_dirs(logs); !made) return made;

  auto text =
      manager.render({.program = exe, .out_log = logs / "keshd.out.log", .err_log = logs / "keshd.err.log"});
  if (!text) return std::unexpected(text.error());
  if (auto written = write_file(definition, *text); !written) return written;

  // A failure from here on leaves the definition in place for the next try.
  if (manager.is_loaded()) return manager.restart();
  return manager.load(definition);
}

std::expected<ServiceRestart, ServiceError> restart_installed(const Layout& layout) {
  return restart_installed(layout, *platform::native_service_manager(kServiceLabel));
}

std::expected<ServiceRestart, ServiceError> restart_installed(const Layout& layout,
                                                              const platform::ServiceManager& manager) {
  if (!manager.is_loaded()) {
    // Running is decided by the home's lock, not by a number in the pid file.
    auto daemon = keshd::daemon::probe_daemon(layout, std::nullopt);
    // A failed probe also ends up as NotRunning.
    if (daemon && daemon->running) return ServiceRestart::RunningUnmanaged;
    return ServiceRestart::NotRunning;
  }
  if (auto restarted = manager.restart(); !restarted) return std::unexpected(restarted.error());
  return ServiceRestart::Restarted;
}

std::expected<void, ServiceError> uninstall_service() {
  return uninstall_service(*platform::native_service_manager(kServiceLabel));
}

std::expected<void, ServiceError> uninstall_service(const platform::ServiceManager& manager) {
  // Comes before the home lookup, so the service is unloaded even if no home is found.
  manager.unload();
  const auto home = user_home();
  if (!home) return std::unexpected(ServiceError{"no home dir"});
  std::error_code ignored;
  // The error is dropped, so a definition that is already gone still counts as success.
  fs::remove(manager.definition_path(*home), ignored);
  return {};
}

}  // namespace keshd::daemon::service
