#include "runtime/pi_rpc/process/permissions_file.hpp"

#include <array>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "toolchain/pi_layout.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;
using quorval::records::JsonValue;

// A rules file holds a handful of patterns; a larger one is not ours and is
// replaced by the defaults on the next append.
constexpr std::size_t kMaxRulesBytes = 4 * 1024 * 1024;

// What lets one approved command line run another.
constexpr std::array<std::string_view, 8> kShellControl = {";", "&", "|", "`", "$(", "\n", ">", "<"};

// Readers need no more than read access; the umask decides the rest, as for
// any file the daemon creates in its cache.
quorval::fileio::AtomicOptions new_file_options() {
  return {.mode = 0666, .umask_applies = true};
}

PermissionsError io_error(PermissionsErrorKind kind, std::error_code code) {
  return {kind, code};
}

std::string pretty(const JsonValue& value) {
  // Invalid UTF-8 in a pattern is written as U+FFFD rather than failing.
  return value.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

std::expected<void, PermissionsError> create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(io_error(PermissionsErrorKind::CreateDir, error));
  return {};
}

}  // namespace

std::string PermissionsError::display() const {
  switch (kind) {
    case PermissionsErrorKind::RefusedPattern:
      return "always pattern refused: blank, \"*\" alone or holding a shell control operator";
    case PermissionsErrorKind::CreateDir:
      return "create permissions dir: " + os_error_text(code);
    case PermissionsErrorKind::Write:
      return "write permissions file: " + os_error_text(code);
  }
  return "permissions file error";
}

fs::path permissions_file_for(const Layout& layout, const fs::path& worktree) {
  return toolchain::pi_dir(layout) / "permissions" / (worktree_hash(worktree) + ".json");
}

JsonValue default_permissions() {
  JsonValue rules = JsonValue::object();
  rules["defaultAction"] = "ask";
  rules["alwaysAllowed"] = JsonValue::array();
  return rules;
}

bool is_storable_always_pattern(std::string_view pattern) {
  const std::string_view trimmed = text::trim(pattern);
  if (trimmed.empty() || trimmed == "*") return false;
  for (const std::string_view control : kShellControl) {
    if (pattern.find(control) != std::string_view::npos) return false;
  }
  return true;
}

std::expected<void, PermissionsError> ensure_permissions_file(const fs::path& path) {
  // Any entry counts, a dangling link too: what is there is left alone.
  std::error_code error;
  if (fs::exists(fs::symlink_status(path, error))) return {};
  if (auto made = create_parent(path); !made) return made;
  if (auto written = quorval::fileio::replace_file(path, pretty(default_permissions()), new_file_options());
      !written) {
    return std::unexpected(io_error(PermissionsErrorKind::Write, written.error()));
  }
  return {};
}

std::expected<void, PermissionsError> append_always_pattern(const fs::path& path, std::string_view pattern) {
  if (!is_storable_always_pattern(pattern)) {
    return std::unexpected(PermissionsError{PermissionsErrorKind::RefusedPattern, {}});
  }

  // Anything but a regular file holding a JSON object counts as the
  // defaults; a link is not followed and a FIFO does not block.
  auto text = quorval::fileio::read_text(path, {.max_bytes = kMaxRulesBytes, .follow_symlink = false});
  JsonValue rules = default_permissions();
  if (text) {
    if (auto parsed = quorval::records::parse_json(*text); parsed && parsed->is_object()) {
      rules = std::move(*parsed);
    }
  }

  JsonValue& allowed = rules["alwaysAllowed"];
  if (!allowed.is_array()) allowed = JsonValue::array();
  bool present = false;
  for (const JsonValue& entry : allowed) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == pattern) present = true;
  }
  if (!present) allowed.push_back(std::string(pattern));

  if (auto made = create_parent(path); !made) return made;
  // A regular file keeps the mode its owner gave it.
  quorval::fileio::AtomicOptions options = new_file_options();
  options.keep_existing_mode = text.has_value();
  if (auto written = quorval::fileio::replace_file(path, pretty(rules), options); !written) {
    return std::unexpected(io_error(PermissionsErrorKind::Write, written.error()));
  }
  return {};
}

}  // namespace keshd::runtime::pi_rpc::process
