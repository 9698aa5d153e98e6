/*
 * Finds the introspection tool by trying a list of places in order, and judges whether an already
 * written command entry is still good. IntrospectSearch holds the places as plain data: of_process
 * fills it from the running process, and the resolver skips the places left unset. The injected
 * binary is read from the environment on each call and outranks the rest in both the search and
 * the stale check.
 */
#include "runtime/introspect.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "quorval/records/json_value.hpp"
#include "runtime/introspect_desktop.hpp"
#include "workspace/user_home.hpp"

namespace keshd::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "keshd::runtime::supervisor";
constexpr std::string_view kToolName = "quorval-introspect";

bool is_file(const fs::path& path) {
  std::error_code error;
  // The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
  // no file.
  return fs::is_regular_file(path, error);
}

std::optional<std::string> candidate(const fs::path& path) {
  if (!is_file(path)) return std::nullopt;
  return text::path_text(path);
}

// A fixed command: nothing from outside is placed into it.
bool login_shell_finds_tool() {
  return platform::login_shell_finds(kToolName);
}

std::optional<std::string> development_candidate(const fs::path& working_dir) {
  // The preset order decides which build wins when several exist: dev is taken before asan, and
  // asan before bench.
  for (std::string_view preset : {"dev", "asan", "bench"}) {
    if (auto found = candidate(working_dir / "build" / preset / "apps" / "introspect" / kToolName))
      return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> injected_introspect_binary() {
  const char* value = std::getenv("QUORVAL_INTROSPECT_BIN");
  if (value == nullptr) return std::nullopt;
  std::string path(text::trim(value));
  if (path.empty()) return std::nullopt;
  // The test is for a regular file only; whether it may be executed is not checked.
  if (is_file(path)) return path;
  log::warn(kLogTarget, "QUORVAL_INTROSPECT_BIN set but file missing; falling back", {{"path", path}});
  return std::nullopt;
}

bool introspect_command_stale(const nlohmann::ordered_json& entry) {
  if (!entry.is_object()) return true;
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_array() || command->empty()) return true;
  const auto& program = command->front();
  // The type must be checked first, because get_ref throws when the value is not a string.
  if (!program.is_string()) return true;
  const auto& path = program.get_ref<const std::string&>();
  if (!is_file(path)) return true;
  auto injected = injected_introspect_binary();
  // The comparison is by text, so another path to the same file, such as a link, counts as stale.
  // With no injected binary, an existing file is enough.
  return injected && *injected != path;
}

IntrospectSearch IntrospectSearch::of_process(const Layout& layout) {
  IntrospectSearch search;
  std::error_code error;
  // Where the link cannot be read, the step is left out. Linux adds " (deleted)" to the target
  // once the file is replaced, which does no harm because only the parent folder is used.
  if (auto exe = fs::read_symlink("/proc/self/exe", error); !error) search.own_executable = exe;
  search.home_bin = layout.bin_dir();
  search.desktop_entry_dirs.push_back("/usr/share/applications");
  if (auto home = workspace::user_home())
    search.desktop_entry_dirs.push_back(*home / ".local/share/applications");
  // error may still hold the failure of the link read above; current_path clears it on success.
  if (auto cwd = fs::current_path(error); !error) search.working_dir = cwd;
  return search;
}

std::optional<std::string> resolve_introspect_binary(const std::optional<std::string>& app_scheme,
                                                     const IntrospectSearch& search) {
  if (auto injected = injected_introspect_binary()) return injected;
  // The answer is the bare name, not a path, so whoever starts the tool needs a search path that
  // contains it. This step runs a shell, unlike the file checks after it; login_shell = false
  // skips it.
  if (search.login_shell && login_shell_finds_tool()) return std::string(kToolName);
  if (search.own_executable) {
    if (auto found = candidate(search.own_executable->parent_path() / kToolName)) return found;
  }
  if (search.home_bin) {
    if (auto found = candidate(*search.home_bin / kToolName)) return found;
  }
  if (auto found = desktop_program_tool(search.desktop_entry_dirs, app_scheme))
    return text::path_text(*found);
  if (search.working_dir) return development_candidate(*search.working_dir);
  return std::nullopt;
}

std::optional<std::string> resolve_introspect_binary(const Layout& layout,
                                                     const std::optional<std::string>& app_scheme) {
  return resolve_introspect_binary(app_scheme, IntrospectSearch::of_process(layout));
}

}  // namespace keshd::runtime
