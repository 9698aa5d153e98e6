#pragma once

// backend.toml: the daemon's connection to the team cloud service for one
// team, in the team's state folder. It holds a refresh token, so it is
// written owner-only (0600) and replaced atomically, and neither the token
// nor anything read at its key ever reaches an error text.
//
// The file as written, each line ended by a line feed:
//
//   kind = "cloud_api"
//
//   [cloud_api]
//   url = "<url>"
//   refresh_token = "<refresh token>"
//   team_id = "<team id>"
//   actor_id = "<actor id>"
//
// Reading accepts any valid TOML of that shape: keys in another order,
// comments and unknown keys (skipped) included.
//
//   file at the path                        load_from_path fails with
//   missing, a directory, a FIFO, a link,   Io: the system's text
//   over 1 MiB, not UTF-8
//   broken TOML, a key missing or twice,    Parse: "parse backend.toml: {}"
//   a value of the wrong type
//   kind other than "cloud_api"             Invalid: "provider config error:
//                                             unsupported backend kind: {}"
//   no [cloud_api] table                    Invalid: "provider config error: [cloud_api]
//                                             section is required when kind = \"cloud_api\""

#include <expected>
#include <filesystem>
#include <string>

namespace keshd::config::provider_config {

enum class ProviderConfigErrorKind { Io, Parse, Invalid };

struct ProviderConfigError {
  ProviderConfigErrorKind kind = ProviderConfigErrorKind::Io;
  // Io: the system's text; Parse: the TOML reader's text (without the value
  // it found at a credential key); Invalid: the message.
  std::string message;

  // As callers show it: the Io text alone, "parse backend.toml: {}", or
  // "provider config error: {}".
  std::string display() const;

  bool operator==(const ProviderConfigError&) const = default;
};

// The cloud connection; `kind` is always "cloud_api" and so is not kept.
struct ProviderConfig {
  std::string url;  // base URL of the team cloud API
  std::string refresh_token;
  std::string team_id;
  std::string actor_id;

  // Reads and checks backend.toml at `path`; empty texts are accepted.
  static std::expected<ProviderConfig, ProviderConfigError> load_from_path(const std::filesystem::path& path);

  // Creates the parent folder (0700) when missing and replaces the file at
  // `path` with the text above, mode 0600, through a temporary file beside
  // it: readers and a crash see the old file or the new one. Failures are Io.
  static std::expected<void, ProviderConfigError> write_backend_toml(const std::filesystem::path& path,
                                                                     const ProviderConfig& config);

  // write_backend_toml under the file's edit lock ("backend.toml.lock",
  // quorval/fileio/edit_lock.hpp), for a writer that replaces the whole file
  // (a claim). The daemon keeps a rotated refresh token by reading, checking
  // and writing the file under the same lock, so a claim never lands between
  // that read and that write to be overwritten. Waits for the lock.
  static std::expected<void, ProviderConfigError> replace_backend_toml(const std::filesystem::path& path,
                                                                       const ProviderConfig& config);

  bool operator==(const ProviderConfig&) const = default;
};

// The file's text for `config`.
std::string backend_toml_text(const ProviderConfig& config);

}  // namespace keshd::config::provider_config
