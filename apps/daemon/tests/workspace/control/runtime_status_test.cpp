/*
 * Pins the JSON text and the derivation rules of the records that report a workspace's refresh
 * state, its runtime status and the diagnostics of its environment activation. Refresh state goes
 * through to_dto, which turns enums and flags into words, and answer_json then writes the result
 * with its keys in a fixed order. For the diagnostics, settle_activation comes first: it sorts key
 * sets, compares fingerprints and lists blockers, while answer_json writes what the record already
 * holds. Whole strings are compared wherever key order matters, so renaming, adding or moving a
 * key fails here.
 */
#include "workspace/control/runtime_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorval/records/json_value.hpp"
#include "workspace/control/answers.hpp"

namespace keshd::workspace::control {
namespace {

using namespace std::chrono;
namespace rec = quorval::records;

// Absent values are written as null and an empty list as [], so a reader finds the same six keys
// even when there is nothing to report. Comparing text also fixes the key order and the lack of
// white space.
TEST(RuntimeRefresh, TheCleanRecordWritesAllSixKeys) {
  EXPECT_EQ(answer_json(RuntimeRefreshDto::clean()),
            R"({"status":"clean","change_kinds":[],"recommended_action":"none",)"
            R"("auto_apply_blocked_by_active_runtime":false,"last_detected_at":null,"last_error":null})");
}

TEST(RuntimeRefresh, KindsAreListedInTheirFixedOrder) {
  RefreshStateView state;
  // QuorvalConfig is given first and Skills last, yet the words come out as skills, mcp,
  // quorval_config: the order of the input must not reach the answer.
  state.kinds = {RefreshChangeKind::QuorvalConfig, RefreshChangeKind::Mcp, RefreshChangeKind::Skills};
  EXPECT_EQ(to_dto(state).change_kinds, (std::vector<std::string>{"skills", "mcp", "quorval_config"}));

  // Assigning replaces the three kinds above. Each half of the test fixes the order inside its own
  // group of kinds.
  state.kinds = {RefreshChangeKind::Permissions, RefreshChangeKind::ProviderCatalog,
                 RefreshChangeKind::ProviderAuth, RefreshChangeKind::EnvVars};
  EXPECT_EQ(to_dto(state).change_kinds,
            (std::vector<std::string>{"env_vars", "provider_auth", "provider_catalog", "permissions"}));
}

TEST(RuntimeRefresh, AStateConvertsWithItsDetectionTime) {
  RefreshStateView state;
  state.status = RefreshStatus::Failed;
  state.kinds = {RefreshChangeKind::EnvVars};
  state.recommends_apply = true;
  state.auto_apply_blocked_by_active_runtime = true;
  // A day plus 12h, 3min and 4s is a whole second, so the expected text has no fraction. The
  // offset is spelled +00:00, not Z.
  state.last_detected_at = sys_days{2024y / 5 / 1} + 12h + 3min + 4s;
  state.last_error = "reload failed";
  EXPECT_EQ(answer_json(to_dto(state)),
            R"({"status":"failed","change_kinds":["env_vars"],"recommended_action":"apply_changes",)"
            R"("auto_apply_blocked_by_active_runtime":true,"last_detected_at":"2024-05-01T12:03:04+00:00",)"
            R"("last_error":"reload failed"})");

  // The loop below changes status and nothing else. The flags and kinds set above stay as they
  // are, so the word must follow from the enum value alone.
  const std::pair<RefreshStatus, const char*> statuses[] = {{RefreshStatus::Clean, "clean"},
                                                            {RefreshStatus::Pending, "pending"},
                                                            {RefreshStatus::Applying, "applying"},
                                                            {RefreshStatus::Failed, "failed"}};
  for (const auto& [status, word] : statuses) {
    state.status = status;
    EXPECT_EQ(to_dto(state).status, word);
  }
  // The loop leaves status at Failed with env_vars still listed, so "none" here can come only from
  // clearing this flag: the action follows neither the status nor the kinds.
  state.recommends_apply = false;
  EXPECT_EQ(to_dto(state).recommended_action, "none");
}

// The fraction grows in groups of three digits, as few as hold the value exactly: 250ms gives
// .250, 250100us gives .250100, and 7ns needs nine digits, .000000007. A whole second gets no
// decimal point.
TEST(RuntimeRefresh, TimesShowOnlyTheFractionTheyHave) {
  const sys_days day = sys_days{1999y / 12 / 31};
  // The sums convert implicitly to system_clock::time_point, which chrono allows only without loss
  // of precision. The 7ns case therefore compiles only where the system clock counts in
  // nanoseconds.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {day + 23h + 59min + 59s, "1999-12-31T23:59:59+00:00"},
      {day + 1s + 250ms, "1999-12-31T00:00:01.250+00:00"},
      {day + 1s + 250100us, "1999-12-31T00:00:01.250100+00:00"},
      {day + 1s + 7ns, "1999-12-31T00:00:01.000000007+00:00"},
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& [time, text] : cases)
    EXPECT_EQ(rfc3339_utc(time), text);
}

TEST(RuntimeStatusRecord, WritesEveryKeyInOrder) {
  // The refresh member is left out on purpose of the initialiser list; a default one must write
  // the same text as RuntimeRefreshDto::clean().
  RuntimeStatus status{.workspace_id = "L3RtcA", .ready = true, .backend = "pi", .current_model = "m"};
  EXPECT_EQ(answer_json(status),
            R"({"workspace_id":"L3RtcA","ready":true,"backend":"pi","current_model":"m",)"
            R"("refresh":)" +
                answer_json(RuntimeRefreshDto::clean()) + "}");
  // Without a model the key stays and its value becomes null. The trailing comma in the searched
  // text shows that another key still follows it.
  status.current_model.reset();
  EXPECT_NE(answer_json(status).find(R"("current_model":null,)"), std::string::npos);
}

// The status is "active" exactly when the two optionals compare equal. Two absent fingerprints
// count as equal, while an absent one against "f1" is a difference in either direction and gives
// "pending".
TEST(ActivationStatus, ComparesTheTwoFingerprints) {
  struct Case {
    std::optional<std::string> resolved;
    std::optional<std::string> active;
    const char* status;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "active"},
      {"f1", std::nullopt, "pending"},
      {std::nullopt, "f1", "pending"},
      {"f1", "f1", "active"},
      {"f1", "f2", "pending"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(activation_status(c.resolved, c.active), c.status);
}

// Flattens blockers into one comparable string, in list order: code active_runtimes with detail 3
// becomes "active_runtimes=3;". A missing detail is shown as the word null, and an empty list
// gives an empty string.
std::string codes_and_details(const std::vector<EnvActivationBlocker>& blockers) {
  std::string out;
  for (const auto& blocker : blockers)
    out += blocker.code + "=" + blocker.detail.value_or("null") + ";";
  return out;
}

// Each case changes a fresh baseline that has no blockers of its own, which the "nothing" case
// proves. The expected string is therefore exactly what that one change contributes, and an
// unwanted extra code fails the case too.
TEST(ActivationBlockers, EachConditionAddsItsCode) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything or they will
    // not convert.
    void (*change)(EnvActivationDiagnostics&, ActivationFacts&);
    const char* blockers;
  };
  const Case cases[] = {
      {"nothing", [](EnvActivationDiagnostics&, ActivationFacts&) {}, ""},
      {"blob undecryptable",
       [](EnvActivationDiagnostics& d, ActivationFacts& f) {
         // An unreadable blob makes the failure kind choose the code, and the error text becomes
         // the detail. The next case leaves the text out and expects a null detail.
         d.personal_blob_readable = false;
         f.personal_blob_failure = PersonalBlobFailure::Undecryptable;
         f.personal_blob_error = "bad tag";
       },
       "personal_blob_undecryptable=bad tag;"},
      {"blob undecryptable without text",
       [](EnvActivationDiagnostics& d, ActivationFacts& f) {
         d.personal_blob_readable = false;
         f.personal_blob_failure = PersonalBlobFailure::Undecryptable;
       },
       "personal_blob_undecryptable=null;"},
      {"blob missing",
       [](EnvActivationDiagnostics& d, ActivationFacts& f) {
         d.personal_blob_readable = false;
         f.personal_blob_failure = PersonalBlobFailure::Missing;
       },
       "personal_blob_missing=null;"},
      {"store uninitialised",
       [](EnvActivationDiagnostics& d, ActivationFacts& f) {
         d.personal_blob_readable = false;
         f.personal_blob_failure = PersonalBlobFailure::StoreUninitialized;
       },
       "personal_store_uninitialized=null;"},
      {"a readable blob ignores the failure kind",
       [](EnvActivationDiagnostics&, ActivationFacts& f) {
         // The baseline's readable flag stays true, so the failure kind alone must not add a code.
         f.personal_blob_failure = PersonalBlobFailure::StoreUninitialized;
       },
       ""},
      {"refresh failed",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         // A failed refresh gives refresh_failed with the last error as its detail, and
         // env_vars_pending is not added although env_vars is among the kinds.
         d.refresh.status = "failed";
         d.refresh.change_kinds = {"env_vars"};
         d.refresh.last_error = "boom";
       },
       "refresh_failed=boom;"},
      {"env vars pending",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         d.refresh.status = "pending";
         // env_vars counts wherever it stands in the list, here after skills. A status of
         // "applying" is treated like "pending" in the next case.
         d.refresh.change_kinds = {"skills", "env_vars"};
       },
       "env_vars_pending=null;"},
      {"env vars applying",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         d.refresh.status = "applying";
         d.refresh.change_kinds = {"env_vars"};
       },
       "env_vars_pending=null;"},
      {"other kinds pending",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         // A pending refresh blocks only if it concerns env_vars; a change to mcp alone adds
         // nothing.
         d.refresh.status = "pending";
         d.refresh.change_kinds = {"mcp"};
       },
       ""},
      {"deferred",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         // The status is still the default "clean", so this flag adds its code without any pending
         // or failed refresh.
         d.refresh.auto_apply_blocked_by_active_runtime = true;
       },
       "refresh_deferred_active_turn=null;"},
      {"runtimes", [](EnvActivationDiagnostics& d, ActivationFacts&) { d.active_runtime_count = 3; },
       "active_runtimes=3;"},
      {"turn", [](EnvActivationDiagnostics& d, ActivationFacts&) { d.workspace_has_active_turn = true; },
       "turn_in_progress=null;"},
      {"shadowed",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         // Keys are joined with a comma and a space in the order given. They are not sorted at
         // this point, so PATH stays ahead of HOME.
         d.host_env_shadowed_keys = {"PATH", "HOME"};
       },
       "host_env_shadowed=PATH, HOME;"},
      {"unresolved", [](EnvActivationDiagnostics& d, ActivationFacts&) { d.unresolved_env_keys = {"A"}; },
       "unresolved_env_keys=A;"},
      {"alias",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         d.alias_collision_keys = {"A", "B"};
       },
       "alias_collision=A, B;"},
      {"override", [](EnvActivationDiagnostics& d, ActivationFacts&) { d.override_keys = {"X"}; },
       "env_layer_override=X;"},
      {"snapshot pending",
       [](EnvActivationDiagnostics& d, ActivationFacts&) { d.activation_status = "pending"; },
       "env_snapshot_pending=null;"},
      {"team secret", [](EnvActivationDiagnostics&, ActivationFacts& f) { f.team_secret_missing = true; },
       "team_secret_missing=null;"},
      {"placeholders",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         // The detail takes the last field of each entry, the key, and drops the path and the
         // ${...} text: the two entries give "T, U".
         d.mcp_unresolved_placeholders = {{"mcp.a.environment.T", "${T}", "T"}, {"mcp.b.url", "${U}", "U"}};
       },
       "mcp_placeholder_unresolved=T, U;"},
      {"missing expected",
       [](EnvActivationDiagnostics& d, ActivationFacts&) { d.missing_expected_keys = {"K"}; },
       "missing_expected_env_keys=K;"},
      {"not served",
       [](EnvActivationDiagnostics& d, ActivationFacts&) {
         d.missing_served_env_keys = {"S", "T"};
       },
       "env_not_served=S, T;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvActivationDiagnostics diagnostics;
    // Set explicitly because an unreadable blob would let the failure kind add a code to cases
    // that are about something else.
    diagnostics.personal_blob_readable = true;
    ActivationFacts facts;
    c.change(diagnostics, facts);
    EXPECT_EQ(codes_and_details(activation_blockers(diagnostics, facts)), c.blockers);
  }
}

// Fourteen codes can appear together out of the seventeen in the table above. The three personal
// blob codes exclude each other because there is one failure kind, and refresh_failed excludes
// env_vars_pending because there is one status. A new blocker needs a place in this order as well
// as a case of its own.
TEST(ActivationBlockers, AllConditionsAtOnceKeepTheFixedOrder) {
  EnvActivationDiagnostics d;
  d.personal_blob_readable = false;
  d.refresh.status = "failed";
  d.refresh.auto_apply_blocked_by_active_runtime = true;
  d.active_runtime_count = 1;
  d.workspace_has_active_turn = true;
  d.host_env_shadowed_keys = {"H"};
  d.unresolved_env_keys = {"U"};
  d.alias_collision_keys = {"A"};
  d.override_keys = {"O"};
  d.activation_status = "pending";
  d.mcp_unresolved_placeholders = {{"p", "${P}", "P"}};
  d.missing_expected_keys = {"M"};
  d.missing_served_env_keys = {"S"};
  ActivationFacts facts{.personal_blob_failure = PersonalBlobFailure::Missing, .team_secret_missing = true};
  EXPECT_EQ(
      codes_and_details(activation_blockers(d, facts)),
      "personal_blob_missing=null;refresh_failed=null;refresh_deferred_active_turn=null;active_runtimes=1;"
      "turn_in_progress=null;host_env_shadowed=H;unresolved_env_keys=U;alias_collision=A;"
      "env_layer_override=O;env_snapshot_pending=null;team_secret_missing=null;"
      "mcp_placeholder_unresolved=P;missing_expected_env_keys=M;env_not_served=S;");
}

// The outer keys and those of hostPool are in camel case, while the embedded refresh record keeps
// its snake case keys. Changing the naming of one must not carry over to the other.
TEST(EnvActivationDiagnosticsRecord, WritesItsTwentyNineKeysInOrder) {
  EnvActivationDiagnostics d;
  d.personal_blob_readable = true;
  // Neither fingerprint is set, so settling gives activationStatus "active", and default facts
  // with a readable blob give an empty blockers list.
  settle_activation(d, {});
  EXPECT_EQ(
      answer_json(d),
      R"({"personalEnvVarCount":0,"personalBlobUserVarCount":0,"personalBlobReadable":true,)"
      R"("personalLoadError":null,"teamEnvVarCount":0,"systemEnvVarCount":0,"opencodeServeRunning":false,)"
      R"("opencodeServeCachedEnvCount":0,"activeRuntimeCount":0,"workspaceHasActiveTurn":false,)"
      R"("refresh":{"status":"clean","change_kinds":[],"recommended_action":"none",)"
      R"("auto_apply_blocked_by_active_runtime":false,"last_detected_at":null,"last_error":null},)"
      R"("hostPool":{"currentGeneration":null,"currentLifecycle":null,"pendingLifecycle":null,)"
      R"("currentRevision":null,"requestedRevision":null,"currentRoutes":0,"drainingGenerations":0,)"
      R"("drainingRoutes":0,"idleAge":null,"queuedAcquisitions":0,"lastError":null},)"
      R"("hostEnvShadowedKeys":[],"resolvedEnvFingerprint":null,"overrideKeys":[],"aliasCollisionKeys":[],)"
      R"("unresolvedEnvKeys":[],"activationStatus":"active","blockers":[],"expectedEnvKeys":[],)"
      R"("effectiveEnvKeys":[],"missingExpectedKeys":[],"keyStatuses":[],"mcpUnresolvedPlaceholders":[],)"
      R"("activeHandleEnvFingerprint":null,"teamSecretConfigured":false,"opencodeServeCachedEnvKeys":[],)"
      R"("missingServedEnvKeys":[],"activeHandleEnvKeys":[]})");
  // Parsing back shows that the text is valid JSON, and the size counts outer keys only: refresh
  // and hostPool are one each.
  auto parsed = rec::parse_json(answer_json(d));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 29u);
}

TEST(EnvActivationDiagnosticsRecord, WritesTheLibraryRecordsAndTheHostPoolWhole) {
  EnvActivationDiagnostics d;
  d.key_statuses = {
      {.key = "A", .scope = quorval::runtime_env::resolved_env::EnvScope::Team, .status = "active"}};
  d.mcp_unresolved_placeholders = {{"mcp.s.environment.T", "${T}", "T"}};
  // Written as given, although this record has no active turn and a runtime count of 0. Blockers
  // are derived by settle_activation, which is not called here, and not by answer_json.
  d.blockers = {{"turn_in_progress", std::nullopt}, {"active_runtimes", "2"}};
  d.host_pool.current_generation = "g1";
  d.host_pool.current_lifecycle = HostLifecycle::Draining;
  d.host_pool.current_routes = 2;
  // A duration is written as an object with two separate counts, so 250 here means 250 nanoseconds
  // and not a decimal fraction.
  d.host_pool.idle_age = DurationDto{.secs = 5, .nanos = 250};
  auto parsed = rec::parse_json(answer_json(d));
  ASSERT_TRUE(parsed.has_value());
  // Each member is taken from the parsed answer and written again, which confines a failure to
  // that member. The parser keeps the key order, so these texts check it too.
  EXPECT_EQ(rec::to_json(parsed->at("keyStatuses")), R"([{"key":"A","scope":"team","status":"active"}])");
  EXPECT_EQ(rec::to_json(parsed->at("mcpUnresolvedPlaceholders")),
            R"([{"path":"mcp.s.environment.T","placeholder":"${T}","key":"T"}])");
  EXPECT_EQ(rec::to_json(parsed->at("blockers")),
            R"([{"code":"turn_in_progress","detail":null},{"code":"active_runtimes","detail":"2"}])");
  EXPECT_EQ(
      rec::to_json(parsed->at("hostPool")),
      R"({"currentGeneration":"g1","currentLifecycle":"draining","pendingLifecycle":null,)"
      R"("currentRevision":null,"requestedRevision":null,"currentRoutes":2,"drainingGenerations":0,)"
      R"("drainingRoutes":0,"idleAge":{"secs":5,"nanos":250},"queuedAcquisitions":0,"lastError":null})");
}

TEST(EnvActivationDiagnosticsRecord, SettlingSortsTheKeySetsThenDerivesStatusAndBlockers) {
  EnvActivationDiagnostics d;
  d.personal_blob_readable = true;
  // Sorting goes by byte value, so the capital comes first, and duplicates are dropped: b, a, b, B
  // becomes B, a, b.
  d.override_keys = {"b", "a", "b", "B"};
  d.alias_collision_keys = {"z", "z"};
  d.unresolved_env_keys = {"y", "x"};
  d.host_env_shadowed_keys = {"Q", "P"};  // not a set: kept as given
  // With no fingerprint for the active handle, "f" is compared with an absent value. That gives
  // "pending", which in turn adds env_snapshot_pending.
  d.resolved_env_fingerprint = "f";
  settle_activation(d, {});
  EXPECT_EQ(d.override_keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(d.alias_collision_keys, (std::vector<std::string>{"z"}));
  EXPECT_EQ(d.unresolved_env_keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(d.activation_status, "pending");
  // The details show the order of the steps: had the blockers been listed before the sorting, the
  // override detail would read "b, a, b, B".
  EXPECT_EQ(codes_and_details(d.blockers),
            "host_env_shadowed=Q, P;unresolved_env_keys=x, y;alias_collision=z;env_layer_override=B, a, b;"
            "env_snapshot_pending=null;");
}

}  // namespace
}  // namespace keshd::workspace::control
