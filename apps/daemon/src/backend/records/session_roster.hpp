#pragma once

// The cloud's roster of one collaboration session: who takes part, what the
// calling agent is, and the team app the session is bound to. Read only,
// with quorval::records::from_json from the answer of GET
// "/v1/sessions/{id}/roster".
//
// Reading rules of all twelve records: the value is an object (the
// positional array form is also accepted); keys match exactly; unknown keys
// are skipped; a key given twice fails; a missing required key fails with
// the earliest one in declaration order; an optional key that is absent or
// null is none; a defaulted key takes its default when absent, and null is
// still a type error there. Any failure fails the whole roster.
//
// Members that no part of the daemon uses are read, checked and held all the
// same. Values of an app's environment variables and cron headers are never
// part of the roster, only their names.

#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::records {

using quorval::records::JsonValue;

// One participant of the session.
struct SessionRosterEntry {
  std::string actor_id;
  std::optional<std::string> display_name;  // absent or blank: labelled by actor id
  std::optional<std::string> kind;          // "member", "agent", "external"
  bool is_self = false;                     // the calling agent itself

  bool operator==(const SessionRosterEntry&) const = default;

  static constexpr auto describe() {
    using R = SessionRosterEntry;
    namespace rec = quorval::records;
    return rec::record("SessionRosterEntry", rec::field("actorId", &R::actor_id),
                       rec::field("displayName", &R::display_name), rec::field("kind", &R::kind),
                       rec::field("isSelf", &R::is_self));
  }
};

// The calling agent.
struct SessionRosterSelfAgent {
  std::optional<std::string> visibility;  // "personal" or "team"
  std::optional<std::string> owner_member_id;
  std::optional<std::string> owner_display_name;

  bool operator==(const SessionRosterSelfAgent&) const = default;

  static constexpr auto describe() {
    using R = SessionRosterSelfAgent;
    namespace rec = quorval::records;
    return rec::record("SessionRosterSelfAgent", rec::field("visibility", &R::visibility),
                       rec::field("ownerMemberId", &R::owner_member_id),
                       rec::field("ownerDisplayName", &R::owner_display_name));
  }
};

// The app's current deployment; every key has a default.
struct SessionAppDeploymentContext {
  std::optional<std::string> git_commit_sha;
  std::optional<std::string> runtime;
  std::optional<JsonValue> start_spec;
  bool type_pending_redeploy = false;
  bool env_pending_redeploy = false;
  bool auth_mode_pending_redeploy = false;

  bool operator==(const SessionAppDeploymentContext&) const = default;

  static constexpr auto describe() {
    using R = SessionAppDeploymentContext;
    namespace rec = quorval::records;
    return rec::record(
        "SessionAppDeploymentContext", rec::field("gitCommitSha", &R::git_commit_sha).or_default(),
        rec::field("runtime", &R::runtime).or_default(), rec::field("startSpec", &R::start_spec).or_default(),
        rec::field("typePendingRedeploy", &R::type_pending_redeploy).or_default(),
        rec::field("envPendingRedeploy", &R::env_pending_redeploy).or_default(),
        rec::field("authModePendingRedeploy", &R::auth_mode_pending_redeploy).or_default());
  }
};

// The app's login settings.
struct SessionAppAuthContext {
  std::string mode;
  std::string audience;
  std::string scope;
  std::vector<JsonValue> rules;  // as received

  bool operator==(const SessionAppAuthContext&) const = default;

  static constexpr auto describe() {
    using R = SessionAppAuthContext;
    namespace rec = quorval::records;
    return rec::record("SessionAppAuthContext", rec::field("mode", &R::mode),
                       rec::field("audience", &R::audience), rec::field("scope", &R::scope),
                       rec::field("rules", &R::rules).or_default());
  }
};

struct SessionAppDatabaseContext {
  bool configured = false;
  bool live = false;

  bool operator==(const SessionAppDatabaseContext&) const = default;

  static constexpr auto describe() {
    using R = SessionAppDatabaseContext;
    namespace rec = quorval::records;
    return rec::record("SessionAppDatabaseContext", rec::field("configured", &R::configured),
                       rec::field("live", &R::live));
  }
};

struct SessionAppStorageContext {
  bool control_plane_available = false;
  bool over_quota = false;

  bool operator==(const SessionAppStorageContext&) const = default;

  static constexpr auto describe() {
    using R = SessionAppStorageContext;
    namespace rec = quorval::records;
    return rec::record("SessionAppStorageContext",
                       rec::field("controlPlaneAvailable", &R::control_plane_available),
                       rec::field("overQuota", &R::over_quota));
  }
};

// One environment variable of the app, by name only.
struct SessionAppEnvironmentKey {
  std::string key;
  bool is_secret = false;

  bool operator==(const SessionAppEnvironmentKey&) const = default;

  static constexpr auto describe() {
    using R = SessionAppEnvironmentKey;
    namespace rec = quorval::records;
    return rec::record("SessionAppEnvironmentKey", rec::field("key", &R::key),
                       rec::field("isSecret", &R::is_secret));
  }
};

struct SessionAppEnvironmentContext {
  std::vector<SessionAppEnvironmentKey> keys;

  bool operator==(const SessionAppEnvironmentContext&) const = default;

  static constexpr auto describe() {
    using R = SessionAppEnvironmentContext;
    namespace rec = quorval::records;
    return rec::record("SessionAppEnvironmentContext", rec::field("keys", &R::keys).or_default());
  }
};

// One scheduled task of the app, which calls the app over HTTP.
struct SessionAppCronContext {
  std::string name;
  bool enabled = false;
  std::string schedule;
  std::string timezone;
  std::string method;
  std::string path;
  std::vector<std::string> header_names;

  bool operator==(const SessionAppCronContext&) const = default;

  static constexpr auto describe() {
    using R = SessionAppCronContext;
    namespace rec = quorval::records;
    return rec::record("SessionAppCronContext", rec::field("name", &R::name),
                       rec::field("enabled", &R::enabled), rec::field("schedule", &R::schedule),
                       rec::field("timezone", &R::timezone), rec::field("method", &R::method),
                       rec::field("path", &R::path),
                       rec::field("headerNames", &R::header_names).or_default());
  }
};

// The app's own domain; the object is present even when there is none.
struct SessionAppDomainContext {
  std::optional<std::string> domain;
  bool verified = false;

  bool operator==(const SessionAppDomainContext&) const = default;

  static constexpr auto describe() {
    using R = SessionAppDomainContext;
    namespace rec = quorval::records;
    return rec::record("SessionAppDomainContext", rec::field("domain", &R::domain),
                       rec::field("verified", &R::verified));
  }
};

// The team app bound to the session, as the cloud saw it.
struct SessionAppContext {
  std::string snapshot_at;  // kept as text
  std::string id;
  std::string name;
  std::string type;
  std::string visibility;
  std::optional<std::string> canonical_url;
  std::optional<std::string> provision_status;
  std::optional<std::string> fc_status;
  SessionAppDeploymentContext deployment;
  std::optional<JsonValue> runtime;
  SessionAppAuthContext auth;
  SessionAppDatabaseContext database;
  SessionAppStorageContext storage;
  SessionAppEnvironmentContext environment;
  std::vector<SessionAppCronContext> cron_jobs;
  SessionAppDomainContext custom_domain;

  bool operator==(const SessionAppContext&) const = default;

  static constexpr auto describe() {
    using R = SessionAppContext;
    namespace rec = quorval::records;
    return rec::record(
        "SessionAppContext", rec::field("snapshotAt", &R::snapshot_at), rec::field("id", &R::id),
        rec::field("name", &R::name), rec::field("type", &R::type), rec::field("visibility", &R::visibility),
        rec::field("canonicalUrl", &R::canonical_url), rec::field("provisionStatus", &R::provision_status),
        rec::field("fcStatus", &R::fc_status), rec::field("deployment", &R::deployment),
        rec::field("runtime", &R::runtime), rec::field("auth", &R::auth),
        rec::field("database", &R::database), rec::field("storage", &R::storage),
        rec::field("environment", &R::environment), rec::field("cronJobs", &R::cron_jobs).or_default(),
        rec::field("customDomain", &R::custom_domain));
  }
};

// The roster of one session, one per answer.
struct SessionRoster {
  std::string session_id;
  std::string caller_actor_id;
  std::optional<std::string> title;  // the session's topic when not blank
  std::optional<SessionRosterSelfAgent> self_agent;
  std::optional<SessionAppContext> app_context;  // none: bound to no app
  std::vector<SessionRosterEntry> items;         // the participants

  bool operator==(const SessionRoster&) const = default;

  static constexpr auto describe() {
    using R = SessionRoster;
    namespace rec = quorval::records;
    return rec::record("SessionRoster", rec::field("sessionId", &R::session_id),
                       rec::field("callerActorId", &R::caller_actor_id), rec::field("title", &R::title),
                       rec::field("selfAgent", &R::self_agent), rec::field("appContext", &R::app_context),
                       rec::field("items", &R::items));
  }
};

}  // namespace keshd::backend::records
