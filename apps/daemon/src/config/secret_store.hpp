#pragma once

// The team's sealed secret store, per team and per device, in the team's
// state directory: "secret.key" (32 random bytes, the device master key,
// written durably and never replaced; only a short one, left by a creation
// cut off while no secrets.enc exists, is made anew) and "secrets.enc" (an encrypted file blob of the JSON
// TeamSecrets under that key). Both are owner-only; the state directory is
// made 0700 whenever the store creates the key or saves the record. No lock
// and no cache: every call works on the files directly.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::config::secret_store {

// The sealed record. Written as compact JSON with all three keys in this
// order (an absent text as null, the map in key order); read leniently
// (missing keys are empty, unknown keys ignored, a repeated key refused).
struct TeamSecrets {
  std::optional<std::string> oss_team_secret;
  std::optional<std::string> user_jwt;
  std::map<std::string, std::string> channel_secrets;

  bool operator==(const TeamSecrets&) const = default;

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = TeamSecrets;
    return r::record("TeamSecrets", r::field("ossTeamSecret", &R::oss_team_secret).or_default(),
                     r::field("userJwt", &R::user_jwt).or_default(),
                     r::field("channelSecrets", &R::channel_secrets).or_default());
  }
};

// What went wrong, for callers that must tell a store they cannot read from
// an empty one: only a missing secrets.enc reads as the empty record.
enum class SecretStoreErrorKind {
  Io,      // a file or folder of the store could not be read, created or written
  Key,     // secret.key is unusable, or no random key could be made
  Sealed,  // secrets.enc does not open under the key
  Record,  // the opened record is not a TeamSecrets
};

struct SecretStoreError {
  SecretStoreErrorKind kind = SecretStoreErrorKind::Io;
  std::string message;
};

class SecretStore {
 public:
  explicit SecretStore(Layout layout) : layout_(std::move(layout)) {}

  std::filesystem::path secrets_path(std::string_view team) const;

  // The 32-byte master key, created on first use (under "secret.key.lock").
  // A key of the wrong length is "secret.key has wrong length", unless it is
  // short and no secrets.enc exists: then a new key takes its place.
  std::expected<std::string, SecretStoreError> master_key(std::string_view team) const;

  // The team's record; the empty record (creating nothing) when secrets.enc
  // does not exist. Any other failure to read it is an error, so that a
  // caller never saves over secrets it could not read.
  std::expected<TeamSecrets, SecretStoreError> load(std::string_view team) const;

  // Seals the record under the master key and replaces secrets.enc.
  std::expected<void, SecretStoreError> save(std::string_view team, const TeamSecrets& record) const;

 private:
  std::filesystem::path state_dir(std::string_view team) const;

  Layout layout_;
};

// Sets the permission bits, ignoring any failure.
void restrict(const std::filesystem::path& path, unsigned mode);

}  // namespace keshd::config::secret_store
