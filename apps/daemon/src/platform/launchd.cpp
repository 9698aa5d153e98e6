/*
 * Describes a per-user launchd agent as a property list and controls it by running launchctl. The
 * label ties the parts together: it names the plist file, stands inside it and ends the service
 * target. render only returns the text, so the file must be written before load is given its path.
 */
#include "platform/launchd.hpp"

#include <unistd.h>

#include "core/error.hpp"
#include "platform/child_process.hpp"

namespace keshd::platform {
namespace {

// Works in one pass, so the ampersand of an escape just added is not escaped again. Quotes stay as
// they are, which suits element text but not attributes.
std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `what` only names the step in the message, as in "launchctl kickstart failed"; the exit status
// itself is dropped.
std::expected<void, ServiceError> launchctl(const std::vector<std::string>& args, const std::string& what) {
  std::vector<std::string> argv{"launchctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto status = run_program(argv);
  if (!status) return std::unexpected(ServiceError{os_error_text(status.error())});
  if (*status != 0) return std::unexpected(ServiceError{"launchctl " + what + " failed"});
  return {};
}

}  // namespace

// The login domain of the real user: uid 501 gives "gui/501".
std::string LaunchdAgent::domain() const {
  return "gui/" + std::to_string(::getuid());
}

std::string LaunchdAgent::target() const {
  return domain() + "/" + label_;
}

std::filesystem::path LaunchdAgent::definition_path(const std::filesystem::path& user_home) const {
  return user_home / "Library" / "LaunchAgents" / (label_ + ".plist");
}

// launchd runs the program with the single argument "start", at load and again whenever it exits.
// Label and paths are escaped, since a path may hold "&".
std::expected<std::string, ServiceError> LaunchdAgent::render(const ServiceDefinition& definition) const {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         xml_text(label_) +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         xml_text(definition.program.native()) +
         "</string>\n"
         "    <string>start</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>KeepAlive</key>\n"
         "  <true/>\n"
         "  <key>StandardOutPath</key>\n"
         "  <string>" +
         xml_text(definition.out_log.native()) +
         "</string>\n"
         "  <key>StandardErrorPath</key>\n"
         "  <string>" +
         xml_text(definition.err_log.native()) +
         "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// A launchctl that cannot be started also counts as not loaded.
bool LaunchdAgent::is_loaded() const {
  return launchctl({"print", target()}, "print").has_value();
}

// With -k a running instance is killed before the new start.
std::expected<void, ServiceError> LaunchdAgent::restart() const {
  return launchctl({"kickstart", "-k", target()}, "kickstart");
}

// Takes the domain, not the target, because launchd reads the label from the file.
std::expected<void, ServiceError> LaunchdAgent::load(const std::filesystem::path& definition) const {
  return launchctl({"bootstrap", domain(), definition.native()}, "bootstrap");
}

// The result is dropped, so unloading an agent that is not loaded is no error.
void LaunchdAgent::unload() const {
  (void)launchctl({"bootout", target()}, "bootout");
}

}  // namespace keshd::platform
