#pragma once

// What the team cloud says about the team's shared skills, its sealed
// environment secrets and git access to its apps.
//
// Every record is read from a cloud JSON object: keys matched exactly,
// unknown keys skipped, a key given twice refused, and the positional (array)
// form accepted with missing trailing elements taking their defaults. Read
// them with quorval::records::from_json (a whole answer body: one value, only
// white space after it) or from_json_value (a value already parsed).

#include <cstdint>
#include <optional>
#include <string>

#include "quorval/records/describe.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::records {

using quorval::records::JsonValue;

// One skill shared with the team. Written back as JSON by the team HTTP API
// with all ten keys in this order, an absent value as null.
struct TeamSkillRow {
  std::string slug;  // also the folder name of the installed skill
  std::string summary;
  std::string category;
  std::string when_to_use;
  std::string when_not_to_use;
  std::optional<JsonValue> requirements;  // "requires", as received; JSON null reads as none
  std::optional<std::string> owner_actor_id;
  std::int64_t latest_version = 0;  // the newest published version
  bool installed = false;           // installed for the identity the daemon presents
  std::optional<std::int64_t> installed_version;

  bool operator==(const TeamSkillRow&) const = default;

  static constexpr auto describe() {
    using R = TeamSkillRow;
    namespace rec = quorval::records;
    return rec::record("TeamSkillRow", rec::field("slug", &R::slug),
                       rec::field("summary", &R::summary).or_default(),
                       rec::field("category", &R::category).or_default(),
                       rec::field("whenToUse", &R::when_to_use).or_default(),
                       rec::field("whenNotToUse", &R::when_not_to_use).or_default(),
                       rec::field("requires", &R::requirements).or_default(),
                       rec::field("ownerActorId", &R::owner_actor_id).or_default(),
                       rec::field("latestVersion", &R::latest_version).or_default(),
                       rec::field("installed", &R::installed).or_default(),
                       rec::field("installedVersion", &R::installed_version).or_default());
  }
};

// Where to fetch one version of a team skill (a zip archive, fetched without
// the cloud's credentials).
struct TeamSkillDownload {
  std::string url;
  std::string content_hash;  // 64 lower-case hex digits of SHA-256; empty: not checked
  std::uint64_t size = 0;    // bytes; 0: not checked

  bool operator==(const TeamSkillDownload&) const = default;

  static constexpr auto describe() {
    using R = TeamSkillDownload;
    namespace rec = quorval::records;
    return rec::record("TeamSkillDownload", rec::field("url", &R::url),
                       rec::field("contentHash", &R::content_hash).or_default(),
                       rec::field("size", &R::size).or_default());
  }
};

// One sealed environment secret of the team. The envelope is kept exactly as
// received (JSON null included); this record never looks inside it.
struct TeamEnvSecretRow {
  std::string key_id;
  JsonValue envelope;

  bool operator==(const TeamEnvSecretRow&) const = default;

  static constexpr auto describe() {
    using R = TeamEnvSecretRow;
    namespace rec = quorval::records;
    return rec::record("TeamEnvSecretRow", rec::field("keyId", &R::key_id),
                       rec::field("envelope", &R::envelope));
  }
};

// Git access to the repository of one team app, minted by the cloud.
// private_key_pem and token are the team's secrets: handed only to the git
// access paths that use them, never logged or shown.
struct AppGitCredential {
  std::string remote_url;
  std::optional<std::string> git_http_url;
  std::optional<std::string> auth_kind;  // "https_token": HTTPS with username and token
  std::string private_key_pem;           // an SSH deploy key; empty when none
  std::optional<std::int64_t> deploy_key_id;
  std::optional<std::string> username;
  std::optional<std::string> token;

  bool operator==(const AppGitCredential&) const = default;

  static constexpr auto describe() {
    using R = AppGitCredential;
    namespace rec = quorval::records;
    return rec::record("AppGitCredential", rec::field("remoteUrl", &R::remote_url),
                       rec::field("gitHttpUrl", &R::git_http_url).or_default(),
                       rec::field("authKind", &R::auth_kind).or_default(),
                       rec::field("privateKeyPem", &R::private_key_pem).or_default(),
                       rec::field("deployKeyId", &R::deploy_key_id).or_default(),
                       rec::field("username", &R::username).or_default(),
                       rec::field("token", &R::token).or_default());
  }
};

}  // namespace keshd::backend::records
