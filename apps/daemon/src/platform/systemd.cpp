#include "platform/systemd.hpp"

#include <cstdlib>

#include "core/error.hpp"
#include "platform/child_process.hpp"

namespace keshd::platform {
namespace {

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "%" starts a specifier wherever systemd reads a path; "%%" is a plain "%".
std::string escape_specifiers(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The program, as the first word of ExecStart=: in double quotes, so blanks
// are kept. systemd runs no program whose path holds a quote, a backslash or
// a control character, and a line break would end the setting early.
std::expected<std::string, ServiceError> program_word(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (has_control_character(text) || text.find_first_of("\\\"'") != std::string::npos) {
    return std::unexpected(ServiceError{"systemd cannot run " + text +
                                        ": the path holds a quote, a backslash or a control character"});
  }
  return "\"" + escape_specifiers(text) + "\"";
}

// A file after "append:", taken literally up to the end of the line.
std::expected<std::string, ServiceError> output_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (has_control_character(text)) {
    return std::unexpected(
        ServiceError{"systemd cannot write to " + text + ": the path holds a control character"});
  }
  return escape_specifiers(text);
}

std::expected<void, ServiceError> systemctl(const std::vector<std::string>& args, const std::string& what) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto status = run_program(argv);
  if (!status) return std::unexpected(ServiceError{os_error_text(status.error())});
  if (*status != 0) return std::unexpected(ServiceError{"systemctl " + what + " failed"});
  return {};
}

}  // namespace

std::filesystem::path SystemdUserService::definition_path(const std::filesystem::path& user_home) const {
  std::filesystem::path config = user_home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  }
  return config / "systemd" / "user" / unit();
}

std::expected<std::string, ServiceError> SystemdUserService::render(
    const ServiceDefinition& definition) const {
  auto program = program_word(definition.program);
  if (!program) return std::unexpected(program.error());
  auto out_log = output_path(definition.out_log);
  if (!out_log) return std::unexpected(out_log.error());
  auto err_log = output_path(definition.err_log);
  if (!err_log) return std::unexpected(err_log.error());
  // Restarted whenever it exits; the pause keeps a daemon that fails at once
  // from reaching systemd's start limit, after which it would stay down.
  // The descriptor limit leaves room for every connection the daemon's
  // listeners take (systemd grants the nearest it may where the user's
  // manager allows less).
  return "[Unit]\n"
         "Description=keshd daemon\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         *program +
         " start\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "LimitNOFILE=65536\n"
         "StandardOutput=append:" +
         *out_log +
         "\n"
         "StandardError=append:" +
         *err_log +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

bool SystemdUserService::is_loaded() const {
  return systemctl({"is-enabled", "--quiet", unit()}, "is-enabled").has_value();
}

std::expected<void, ServiceError> SystemdUserService::restart() const {
  // systemd reads a changed unit file only when told to.
  if (auto reloaded = systemctl({"daemon-reload"}, "daemon-reload"); !reloaded) return reloaded;
  return systemctl({"restart", unit()}, "restart");
}

std::expected<void, ServiceError> SystemdUserService::load(const std::filesystem::path&) const {
  if (auto reloaded = systemctl({"daemon-reload"}, "daemon-reload"); !reloaded) return reloaded;
  return systemctl({"enable", "--now", unit()}, "enable");
}

void SystemdUserService::unload() const {
  (void)systemctl({"disable", "--now", unit()}, "disable");
}

}  // namespace keshd::platform
