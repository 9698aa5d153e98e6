/*
 * Turns backend.toml into a ProviderConfig and back. Loading passes three stages in order: the
 * file read, the TOML parse into two private table types, and the checks on kind and on the
 * [cloud_api] table; each stage reports its own error kind. Writing builds the whole text in
 * memory and swaps the file in one step, and replace_backend_toml runs that same write while
 * holding the edit lock.
 */
#include "config/provider_config/provider_config.hpp"

#include <optional>

#include "config/reader_error.hpp"
#include "core/error.hpp"
#include "core/private_dir.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/edit_lock.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/describe.hpp"
#include "quorval/records/toml.hpp"

namespace keshd::config::provider_config {
namespace {

namespace records = quorval::records;
namespace fs = std::filesystem;

// backend.toml is a handful of short lines; anything this large is not one.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// The [cloud_api] table.
struct CloudApiTable {
  std::string url;
  std::string refresh_token;
  std::string team_id;
  std::string actor_id;

  static constexpr auto describe() {
    using R = CloudApiTable;
    // No field here has a default, so a missing key fails the parse, while an empty string passes.
    return records::record("CloudApiConfig", records::field("url", &R::url),
                           records::field("refresh_token", &R::refresh_token),
                           records::field("team_id", &R::team_id), records::field("actor_id", &R::actor_id));
  }
};

// The file's top level.
struct BackendFile {
  std::string kind;
  std::optional<CloudApiTable> cloud_api;

  static constexpr auto describe() {
    using R = BackendFile;
    // An absent table still parses, which leaves the decision to load_from_path: a file holding
    // just kind = "other" is reported as an unsupported kind, not as a parse error.
    return records::record("BackendConfigFile", records::field("kind", &R::kind),
                           records::field("cloud_api", &R::cloud_api).or_default());
  }
};

ProviderConfigError fail(ProviderConfigErrorKind kind, std::string message) {
  return ProviderConfigError{.kind = kind, .message = std::move(message)};
}

// Only errors that carry a system code go through os_error_text; the rest bring their own message.
std::string read_error_text(const quorval::fileio::ReadError& error) {
  return error.is_system_error() ? os_error_text(error.code) : error.message();
}

}  // namespace

std::string ProviderConfigError::display() const {
  switch (kind) {
    case ProviderConfigErrorKind::Io:
      return message;
    case ProviderConfigErrorKind::Parse:
      return "parse backend.toml: " + message;
    case ProviderConfigErrorKind::Invalid:
      return "provider config error: " + message;
  }
  // Reached only when kind holds none of the three enumerators. With no default label in the
  // switch, a compiler can warn when a new kind is left out.
  return message;
}

std::expected<ProviderConfig, ProviderConfigError> ProviderConfig::load_from_path(const fs::path& path) {
  // exists_at counts a link as present, even a dangling one, so a link at this path surfaces here
  // as an Io error.
  auto text = quorval::fileio::read_text(path, {.max_bytes = kMaxFileBytes, .follow_symlink = false});
  if (!text) return std::unexpected(fail(ProviderConfigErrorKind::Io, read_error_text(text.error())));

  auto file = records::from_toml<BackendFile>(*text);
  if (!file) return std::unexpected(fail(ProviderConfigErrorKind::Parse, reader_error_text(file.error())));
  if (file->kind != "cloud_api") {
    return std::unexpected(fail(ProviderConfigErrorKind::Invalid, "unsupported backend kind: " + file->kind));
  }
  if (!file->cloud_api) {
    return std::unexpected(
        fail(ProviderConfigErrorKind::Invalid, "[cloud_api] section is required when kind = \"cloud_api\""));
  }
  // The parsed file is local and not used again, so its strings are moved out, not copied.
  CloudApiTable& table = *file->cloud_api;
  return ProviderConfig{.url = std::move(table.url),
                        .refresh_token = std::move(table.refresh_token),
                        .team_id = std::move(table.team_id),
                        .actor_id = std::move(table.actor_id)};
}

std::string backend_toml_text(const ProviderConfig& config) {
  std::string text = "kind = \"cloud_api\"\n\n[cloud_api]\n";
  // Appends one key line to text, which it captures by reference. Keys are literals and go in
  // bare; values go through append_toml_string, which writes them as TOML strings.
  auto line = [&](std::string_view key, std::string_view value) {
    text += key;
    text += " = ";
    records::append_toml_string(text, value);
    text += '\n';
  };
  line("url", config.url);
  line("refresh_token", config.refresh_token);
  line("team_id", config.team_id);
  line("actor_id", config.actor_id);
  return text;
}

std::expected<void, ProviderConfigError> ProviderConfig::write_backend_toml(const fs::path& path,
                                                                            const ProviderConfig& config) {
  // A bare file name has no parent path, so there is no folder to create.
  if (path.has_parent_path()) {
    if (const std::error_code error = private_dir::create(path.parent_path())) {
      return std::unexpected(fail(ProviderConfigErrorKind::Io, os_error_text(error)));
    }
  }
  // Owner-only from the first byte, whatever mode an older file had.
  if (auto written = quorval::fileio::replace_file(path, backend_toml_text(config), {.mode = 0600});
      !written) {
    return std::unexpected(fail(ProviderConfigErrorKind::Io, os_error_text(written.error())));
  }
  return {};
}

std::expected<void, ProviderConfigError> ProviderConfig::replace_backend_toml(const fs::path& path,
                                                                              const ProviderConfig& config) {
  // The lock file lies beside the file, so the folder comes first.
  if (path.has_parent_path()) {
    if (const std::error_code error = private_dir::create(path.parent_path())) {
      return std::unexpected(fail(ProviderConfigErrorKind::Io, os_error_text(error)));
    }
  }
  // The lock belongs to this local and is released only after the write below has returned, so the
  // whole replacement happens under it.
  auto held = quorval::fileio::edit_lock::acquire(path);
  if (!held) return std::unexpected(fail(ProviderConfigErrorKind::Io, os_error_text(held.error())));
  return write_backend_toml(path, config);
}

}  // namespace keshd::config::provider_config
