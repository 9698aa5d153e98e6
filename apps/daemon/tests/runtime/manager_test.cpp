/*
 * Exercises RuntimeManager as a table of runtimes: registering them, finding them by session,
 * actor or workspace, telling whether a workspace is busy, and choosing launch configs. The
 * fixture builds the manager on the first manager() call, over a temporary home and a fake
 * backend, so whatever the manager reads while being built has to be in place before that call.
 * add() returns a reference to the stored handle, and tests shape a runtime by editing it
 * afterwards. Most checks are plain synchronous calls; the cancel test alone drives coroutines,
 * first attaching through the locked backend, then registering the handle, then cancelling it.
 */
#include "runtime/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_agent_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/refresh/coordinator.hpp"
#include "fakes/spawned.hpp"

namespace keshd::runtime {
namespace {

using kesh::AgentStatus;
using kesh::AgentType;

// Member order matters here: layout_ is computed from home_, so home_ has to be declared first.
// manager_ comes last and is therefore destroyed first, while the home and layout it was built on
// still exist.
class RuntimeTable : public ::testing::Test {
 protected:
  RuntimeTable() : layout_(home_.keshd_home()) {}

  // Only the first call in a test builds the manager, so configs passed later are ignored. A test
  // with its own launch configs has to pass them before anything else, add() included, calls
  // manager().
  RuntimeManager& manager(LaunchConfigs configs = default_launch_configs()) {
    if (!manager_) {
      auto fake = std::make_unique<testing::FakeAgentBackend>();
      // The raw pointer is taken before ownership moves into the manager, so tests can script the
      // fake and read its calls.
      fake_ = fake.get();
      manager_.emplace(layout_, std::move(configs), nullptr, std::move(fake));
    }
    return *manager_;
  }

  // Registers an attached runtime; `id` is also its session id.
  RuntimeHandle& add(const std::string& id, AgentStatus status, std::int64_t created_at = 100,
                     const std::string& owner = "", const std::string& worktree = "/w/a",
                     const std::string& workspace_id = "ws-a") {
    RuntimeHandle handle(id, AgentType::AGENT_TYPE_PI, worktree, workspace_id);
    handle.session_id = id;
    handle.acp_session_id = "pi:/sessions/" + id + ".jsonl";
    handle.status = status;
    handle.owner_actor_id = owner;
    handle.created_at = created_at;
    // An EXPECT rather than an ASSERT, since a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(manager().register_runtime(std::move(handle)));
    // Refers to the entry in the table, not to a copy. Tests hold on to it while adding more
    // runtimes, so the table must not move its entries.
    return *manager().get_handle(id);
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  // Null until the first manager() call; the backend belongs to manager_.
  testing::FakeAgentBackend* fake_ = nullptr;
  std::optional<RuntimeManager> manager_;
};

TEST_F(RuntimeTable, ANewManagerIsEmptyAndRunsPi) {
  RuntimeManager& table = manager();
  EXPECT_TRUE(table.runtimes().empty());
  EXPECT_FALSE(table.take_table_changed());
  EXPECT_EQ(table.local_agent_type(), AgentType::AGENT_TYPE_PI);
  EXPECT_EQ(table.local_backend_type(), "pi");
  EXPECT_EQ(table.context_service(), nullptr);
  EXPECT_EQ(table.refresh_coordinator(), nullptr);
  EXPECT_TRUE(table.take_swept_runtime_ids().empty());
  EXPECT_TRUE(table.take_stopped_sessions().empty());
  EXPECT_TRUE(table.take_graceful_detach_queue().empty());
}

TEST_F(RuntimeTable, LoadsTheDeviceModelCatalogFromItsDefaultPath) {
  // Written before the first manager() call, since the catalog is loaded from this path. The table
  // key nests the backend name and then the workspace path, the same two values that models_for()
  // is asked for.
  test_files::write_file(layout_.cache_dir() / "model-catalog.toml",
                         "[[by_backend.pi.\"/w/a\"]]\nid = \"gpt-5\"\ndisplay_name = \"GPT-5\"\n"
                         "provider_name = \"openai\"\n");
  auto models = manager().model_catalog().models_for("pi", "/w/a");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].id, "gpt-5");
}

// Registration refuses a taken id and an empty one. A refusal hands the handle back as the error
// instead of destroying it, so the caller still owns the runtime it tried to add.
TEST_F(RuntimeTable, RegisteringARuntimeAddsItsAggregatorAndMarksTheTableChanged) {
  add("s1", AgentStatus::AGENT_STATUS_IDLE);
  EXPECT_TRUE(manager().take_table_changed());
  EXPECT_FALSE(manager().take_table_changed()) << "the flag was not cleared by taking it";
  ASSERT_NE(manager().aggregator("s1"), nullptr);
  EXPECT_EQ(manager().aggregator("other"), nullptr);

  // Same id but another worktree, so the checks can tell which of the two handles ended up in the
  // table and which came back.
  RuntimeHandle twin("s1", AgentType::AGENT_TYPE_PI, "/w/b", "ws-b");
  auto refused = manager().register_runtime(std::move(twin));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().worktree, "/w/b");
  EXPECT_EQ(manager().get_handle("s1")->worktree, "/w/a") << "the first runtime was replaced";

  EXPECT_FALSE(manager().register_runtime(RuntimeHandle("", AgentType::AGENT_TYPE_PI, "/w", "ws")));
  EXPECT_EQ(manager().runtimes().size(), 1u);
}

TEST_F(RuntimeTable, SessionLookups) {
  add("s1", AgentStatus::AGENT_STATUS_IDLE);
  RuntimeHandle& bare = add("s2", AgentStatus::AGENT_STATUS_IDLE);
  // s2 now has an empty session id. If ids were simply compared, looking up "" would find it; the
  // lookup below has to find nothing.
  bare.session_id.clear();

  EXPECT_EQ(manager().runtime_ids_for_session("s1"), std::vector<std::string>{"s1"});
  EXPECT_TRUE(manager().runtime_ids_for_session("unknown").empty());
  EXPECT_TRUE(manager().runtime_ids_for_session("").empty());
  EXPECT_EQ(manager().newest_runtime_id_for_session("s1"), "s1");
  EXPECT_EQ(manager().newest_runtime_id_for_session("unknown"), std::nullopt);
  EXPECT_EQ(manager().session_id_for_runtime("s1"), "s1");
  EXPECT_EQ(manager().session_id_for_runtime("s2"), std::nullopt) << "an empty session id is none";
  EXPECT_EQ(manager().session_id_for_runtime("unknown"), std::nullopt);
  EXPECT_EQ(manager().agent_id_by_acp_session("pi:/sessions/s1.jsonl"), "s1");
  EXPECT_EQ(manager().agent_id_by_acp_session("pi:/sessions/none.jsonl"), std::nullopt);
}

TEST_F(RuntimeTable, AnEmptyAcpSessionIdFindsNoRuntime) {
  RuntimeHandle& unattached = add("s1", AgentStatus::AGENT_STATUS_STARTING);
  // As with session ids, an unattached runtime must not be found by asking for the empty id it
  // still carries.
  unattached.acp_session_id.clear();
  EXPECT_EQ(manager().agent_id_by_acp_session(""), std::nullopt);
}

// A reference is split at its first "::" into an optional prefix and a name, and both are trimmed.
// A prefix that differs from a given actor is refused, then an actor must match the runtime's
// owner unless the runtime has none. For example, "ann::s1::x" leaves the name "s1::x", which no
// runtime has, and "bob::s2" resolves without an actor but not for ann.
TEST_F(RuntimeTable, ResolveCommandAgentIdTable) {
  add("s1", AgentStatus::AGENT_STATUS_IDLE, 100, "ann");
  add("s2", AgentStatus::AGENT_STATUS_IDLE, 100, "");
  struct Case {
    const char* name;
    const char* reference;
    const char* actor;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {"plain id", "s1", "", "s1"},
      {"padded id, no actor", "  s1  ", "", "s1"},
      {"blank reference", "   ", "ann", std::nullopt},
      {"unknown id", "s9", "", std::nullopt},
      {"owner acting", "s1", "ann", "s1"},
      {"padded actor", "s1", " ann ", "s1"},
      {"another actor on an owned runtime", "s1", "bob", std::nullopt},
      {"any actor on an unowned runtime", "s2", "bob", "s2"},
      {"prefixed by its owner", "ann::s1", "ann", "s1"},
      {"prefixed, padded parts", " ann :: s1 ", "ann", "s1"},
      {"prefix differs from the actor", "bob::s2", "ann", std::nullopt},
      {"prefix without an actor", "bob::s2", "", "s2"},
      {"empty prefix", "::s2", "ann", "s2"},
      {"empty name after the separator", "ann::", "ann", std::nullopt},
      {"blank name after the separator", "ann::  ", "", std::nullopt},
      {"split at the first separator", "ann::s1::x", "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manager().resolve_command_agent_id(c.reference, c.actor), c.resolved) << c.name;
}

TEST_F(RuntimeTable, RunningLookupsSkipRuntimesThatAreNotRunning) {
  add("a-starting", AgentStatus::AGENT_STATUS_STARTING);
  add("b-error", AgentStatus::AGENT_STATUS_ERROR);
  // Neither a starting nor a failed runtime counts as running, so both lookups come back empty
  // until an idle one is added.
  EXPECT_EQ(manager().first_running_agent_id(), std::nullopt);
  EXPECT_EQ(manager().running_agent_id_for_collab_session("a-starting"), std::nullopt);
  add("c-idle", AgentStatus::AGENT_STATUS_IDLE);
  add("d-active", AgentStatus::AGENT_STATUS_ACTIVE);
  // Skips the two earlier entries and takes c-idle before d-active. The ids are lettered so that
  // key order and insertion order agree.
  EXPECT_EQ(manager().first_running_agent_id(), "c-idle");
  EXPECT_EQ(manager().running_agent_id_for_collab_session("d-active"), "d-active");
  EXPECT_EQ(manager().running_agent_id_for_collab_session(""), std::nullopt);
}

// A runtime is a candidate when it has no owner, when the actor owns it, or when no actor is
// given; the highest created_at wins. For ann that leaves r1 at 100 and the unowned r3 at 200, so
// the newer r3 beats her own. Without an actor, r2 and r4 tie at 300 and r4 is taken.
TEST_F(RuntimeTable, AttachmentForSessionActorPicksTheNewestUsableRuntime) {
  // Several runtimes of one session: the table is keyed by runtime id, so
  // these carry their own ids with a shared session id.
  auto session_runtime = [&](const std::string& id, std::int64_t created, const std::string& owner) {
    RuntimeHandle& handle = add(id, AgentStatus::AGENT_STATUS_IDLE, created, owner);
    // Changed after registering, which works because the lookup reads the session id from the
    // handle itself.
    handle.session_id = "shared";
  };
  session_runtime("r1", 100, "ann");
  session_runtime("r2", 300, "bob");
  session_runtime("r3", 200, "");
  session_runtime("r4", 300, "carl");

  struct Case {
    const char* name;
    const char* session;
    const char* actor;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"no actor: newest whatever its owner, later wins a tie", "shared", "", "r4"},
      {"blank actor counts as none", "shared", "  ", "r4"},
      {"an owner sees its own and unowned ones", "shared", "ann", "r3"},
      {"padded session and actor", " shared ", " bob ", "r2"},
      {"a stranger sees unowned ones only", "shared", "dora", "r3"},
      {"blank session", "  ", "", std::nullopt},
      {"unknown session", "other", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Null means there is no attachment; it is turned into an empty optional so that one
    // comparison covers both outcomes.
    const RuntimeHandle* found = manager().attachment_for_session_actor(c.session, c.actor);
    EXPECT_EQ(found ? std::optional<std::string>(found->agent_id) : std::nullopt, c.found) << c.name;
  }
}

// The second argument may be a worktree path or a workspace id, the third is an id only, and one
// match is enough. Paths are not normalised, so a trailing slash makes "/w/a/" a different
// workspace.
TEST_F(RuntimeTable, WorkspaceRuntimeMatchesByPathOrId) {
  RuntimeHandle handle("s1", AgentType::AGENT_TYPE_PI, "/w/a", "ws-a");
  EXPECT_TRUE(RuntimeManager::workspace_runtime_matches(handle, "/w/a", "other"));
  EXPECT_TRUE(RuntimeManager::workspace_runtime_matches(handle, "ws-a", "other"));
  EXPECT_TRUE(RuntimeManager::workspace_runtime_matches(handle, "/w/other", "ws-a"));
  EXPECT_FALSE(RuntimeManager::workspace_runtime_matches(handle, "/w/other", "ws-other"));
  EXPECT_FALSE(RuntimeManager::workspace_runtime_matches(handle, "/w/a/", "ws-other")) << "compared exactly";
}

TEST_F(RuntimeTable, WorkspaceOccupancy) {
  EXPECT_EQ(manager().workspace_occupancy("/w/a", "ws-a"), WorkspaceOccupancy::Free);
  // Every runtime added here lands in the default workspace, "/w/a" with id ws-a. A stopped one
  // doesn't occupy it.
  add("stopped", AgentStatus::AGENT_STATUS_STOPPED);
  EXPECT_EQ(manager().workspace_occupancy("/w/a", "ws-a"), WorkspaceOccupancy::Free);
  add("idle", AgentStatus::AGENT_STATUS_IDLE);
  EXPECT_EQ(manager().workspace_occupancy("/w/a", "ws-a"), WorkspaceOccupancy::Attached);
  EXPECT_EQ(manager().workspace_occupancy("/w/b", "ws-b"), WorkspaceOccupancy::Free);
  // Busy comes before Attached when both hold.
  add("active", AgentStatus::AGENT_STATUS_ACTIVE);
  EXPECT_EQ(manager().workspace_occupancy("/w/a", "ws-a"), WorkspaceOccupancy::Busy);
  // The id given in place of the path is enough to match, even with the id argument empty.
  EXPECT_EQ(manager().workspace_occupancy("ws-a", ""), WorkspaceOccupancy::Busy);
}

// Both busy runtimes have an idle status, so the result can come only from their turns: one has
// its event receiver taken out, the other has an open turn in its aggregator. Each sits in its own
// workspace to keep the answers apart.
TEST_F(RuntimeTable, ATurnCountsAsInFlightWhenCheckedOutOrOpen) {
  RuntimeHandle& checked_out = add("checked-out", AgentStatus::AGENT_STATUS_IDLE, 100, "", "/w/a", "ws-a");
  RuntimeHandle& open_turn = add("open-turn", AgentStatus::AGENT_STATUS_IDLE, 100, "", "/w/b", "ws-b");
  add("quiet", AgentStatus::AGENT_STATUS_IDLE, 100, "", "/w/c", "ws-c");

  auto receiver = std::move(checked_out.event_rx);
  // Moving from an optional leaves it holding a moved-from value, so the reset is what makes the
  // receiver count as checked out.
  checked_out.event_rx.reset();
  manager().aggregator("open-turn")->ensure_turn_started();

  EXPECT_TRUE(manager().runtime_has_active_turn("checked-out", checked_out));
  EXPECT_TRUE(manager().runtime_has_active_turn("open-turn", open_turn));
  EXPECT_EQ(manager().workspace_occupancy("/w/a", "ws-a"), WorkspaceOccupancy::Busy);
  EXPECT_EQ(manager().workspace_occupancy("/w/b", "ws-b"), WorkspaceOccupancy::Busy);
  EXPECT_EQ(manager().workspace_occupancy("/w/c", "ws-c"), WorkspaceOccupancy::Attached);
  // The path alone matches here, as the empty id belongs to no workspace in this test.
  EXPECT_TRUE(manager().workspace_has_active_turn("/w/a", ""));
  EXPECT_FALSE(manager().workspace_has_active_turn("/w/c", "ws-c"));
}

// All three runtimes share one workspace. One without a snapshot is passed over rather than ending
// the search, and a stopped one is skipped although it has a snapshot. A starting runtime already
// counts as live.
TEST_F(RuntimeTable, WorkspaceEnvSnapshotComesFromALiveRuntimeThatHasOne) {
  add("a-none", AgentStatus::AGENT_STATUS_IDLE);
  RuntimeHandle& stopped = add("b-stopped", AgentStatus::AGENT_STATUS_STOPPED);
  stopped.env_snapshot.emplace().fingerprint = "stopped";
  EXPECT_EQ(manager().workspace_env_snapshot("/w/a", "ws-a"), std::nullopt);

  RuntimeHandle& live = add("c-live", AgentStatus::AGENT_STATUS_STARTING);
  live.env_snapshot.emplace().fingerprint = "live";
  auto snapshot = manager().workspace_env_snapshot("/w/a", "ws-a");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->fingerprint, "live");
  EXPECT_EQ(manager().workspace_env_snapshot("/w/z", "ws-z"), std::nullopt);
}

TEST_F(RuntimeTable, HttpOwnedRuntimesAreMarked) {
  // s1 was never registered: the mark is kept by id, apart from the table.
  manager().mark_http_owned("s1");
  EXPECT_TRUE(manager().is_http_owned("s1"));
  EXPECT_FALSE(manager().is_http_owned("s2"));
}

TEST_F(RuntimeTable, EveryAgentTypeLaunchesAsPi) {
  testing::LogCapture log;
  // The extra flag sets this config apart from the built-in one, so equality below proves that the
  // configured entry was returned.
  AgentLaunchConfig custom{"pi", {"--flag"}, "pi"};
  // Has to be the first manager() call of the test, or the configs would be ignored.
  manager({{AgentType::AGENT_TYPE_PI, custom}});
  EXPECT_EQ(manager().launch_config_for(AgentType::AGENT_TYPE_PI), custom);
  EXPECT_EQ(manager().launch_config_for(AgentType::AGENT_TYPE_UNKNOWN), custom);
  EXPECT_EQ(log.count("rerouting to pi"), 0) << "pi and unknown are not reroutes";
  // Another agent type still gets the pi config, with a warning that names the type asked for.
  EXPECT_EQ(manager().launch_config_for(AgentType::AGENT_TYPE_CLAUDE_CODE), custom);
  EXPECT_EQ(log.count("requested a backend this daemon no longer runs; rerouting to pi requested=ClaudeCode"),
            1)
      << log.text();
}

TEST_F(RuntimeTable, WithoutLaunchConfigsTheBuiltInPiConfigIsUsedAndTheErrorLoggedPerCall) {
  testing::LogCapture log;
  manager(LaunchConfigs{});
  EXPECT_EQ(manager().launch_config_for(AgentType::AGENT_TYPE_PI), (AgentLaunchConfig{"pi", {}, "pi"}));
  EXPECT_EQ(
      log.count("error no launch_configs entry for pi; falling back to default pi config agent_type=Pi"), 1)
      << log.text();
  // Asking for the backend type looks up the launch config again, so the error is logged a second
  // time. The fallback is not remembered, and the count goes from 1 to 2.
  EXPECT_EQ(manager().local_backend_type(), "pi");
  EXPECT_EQ(log.count("no launch_configs entry for pi"), 2);
}

// For pi, the session id, host generation and backend session must all be present, and whitespace
// counts as missing. Other agent types pass unchecked, as the last case shows with three empty
// values.
TEST_F(RuntimeTable, ValidateManagedSessionMetadataTable) {
  struct Case {
    const char* name;
    AgentType type;
    const char* session;
    const char* generation;
    const char* backend_session;
    bool valid;
  };
  const Case cases[] = {
      {"complete", AgentType::AGENT_TYPE_PI, "s1", "pi-1", "pi:/s.jsonl", true},
      {"blank session id", AgentType::AGENT_TYPE_PI, "  ", "pi-1", "pi:/s.jsonl", false},
      {"blank host generation", AgentType::AGENT_TYPE_PI, "s1", " ", "pi:/s.jsonl", false},
      {"empty backend session", AgentType::AGENT_TYPE_PI, "s1", "pi-1", "", false},
      {"another agent type is not checked", AgentType::AGENT_TYPE_CODEX, "", "", "", true},
  };
  for (const Case& c : cases) {
    backend::AcpStartupMetadata metadata;
    metadata.host_generation_id = c.generation;
    metadata.acp_session_id = c.backend_session;
    auto valid = RuntimeManager::validate_managed_session_metadata(c.type, metadata, c.session);
    EXPECT_EQ(valid.has_value(), c.valid) << c.name;
    if (!valid) {
      EXPECT_EQ(valid.error().message(),
                "agent error: session context metadata incomplete for managed runtime")
          << c.name;
    }
  }
}

TEST_F(RuntimeTable, RegisteringSessionContextWithoutAServiceDoesNothing) {
  backend::AcpStartupMetadata metadata{{}, "pi:/s.jsonl", "pi-1", std::nullopt};
  // This call also creates the manager, and with it fake_, which is read below. Without a context
  // service the registration returns without reaching the backend.
  manager().register_attached_session_context(AgentType::AGENT_TYPE_PI, metadata, "s1", "s1");
  EXPECT_EQ(manager().context_service(), nullptr);
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(RuntimeTable, AttachingARefreshCoordinatorInstallsItProcessWideAndReplacesTheStoredOne) {
  auto first = refresh::RuntimeRefreshCoordinator::create();
  auto second = refresh::RuntimeRefreshCoordinator::create();
  // The process-wide slot is set once; another test of this process may
  // have set it already.
  auto earlier = refresh::global_coordinator();
  // The manager's own pointer follows each attach, while the process-wide slot keeps the first
  // coordinator it was ever given. The expected slot value is therefore worked out from what was
  // there before, which keeps the test independent of the order tests run in.
  manager().attach_refresh_coordinator(first);
  EXPECT_EQ(manager().refresh_coordinator(), first);
  const auto installed = refresh::global_coordinator();
  EXPECT_EQ(installed, earlier ? earlier : first);
  manager().attach_refresh_coordinator(second);
  EXPECT_EQ(manager().refresh_coordinator(), second);
  EXPECT_EQ(refresh::global_coordinator(), installed);
}

// The lock is exclusive even within one thread: while the first guard lives, a second try_lock()
// comes back empty.
TEST_F(RuntimeTable, TheBackendIsHeldBehindItsLock) {
  auto backend = manager().agent_backend();
  auto locked = backend->try_lock();
  ASSERT_TRUE(locked);
  EXPECT_FALSE(backend->try_lock());
  EXPECT_EQ((*locked)->host_count(), 0u);
  // One star goes through the lock result and one through the guard, down to the backend itself,
  // which must be the very object the fixture handed over.
  EXPECT_EQ(&**locked, fake_);
}

// Attaches through the locked backend as a start would.
boost::asio::awaitable<std::expected<backend::AttachedSession, KeshError>> attach(RuntimeManager& table,
                                                                                  RuntimeHandle& handle) {
  // The guard stays held across the attach below, so nobody else can use the backend until the
  // session is attached. handle is taken by reference and has to outlive the coroutine; the test
  // runs it to its end before touching the handle again.
  auto locked = co_await table.agent_backend()->lock();
  if (!locked) co_return std::unexpected(KeshError::agent("backend lock abandoned"));
  backend::AttachRequest request;
  request.isolation = handle.isolation_key;
  request.working_dir = handle.worktree;
  // The request carries a sender for the runtime's own event channel, so what the backend sends
  // arrives at this handle's receiver.
  request.events = handle.event_tx;
  request.session_id = handle.agent_id;
  auto attached = co_await (*locked)->attach_session(std::move(request));
  co_return attached;
}

TEST_F(RuntimeTable, ACancelOfAnAttachedRuntimeReachesTheBackendsCommandLoop) {
  // Called for its side effect: fake_ is null until the manager exists, and the attach answer has
  // to be queued before the attach runs.
  manager();
  fake_->attach_answers.push_back(
      backend::AcpStartupMetadata{{}, "pi:/sessions/s1.jsonl", "pi-gen-1", std::nullopt});
  RuntimeHandle handle("s1", AgentType::AGENT_TYPE_PI, "/w/a", "ws-a");
  handle.isolation_key = IsolationDomainKey::workspace("ws-a");

  boost::asio::io_context io;
  auto attached = testing::spawn(io, attach(manager(), handle));
  io.run();
  ASSERT_TRUE(attached->value()) << attached->value().error().message();
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"attach_session:s1;workspace:ws-a;/w/a;<none>"});
  // Checks that the backend got the handle's own channel and not a fresh one, which would leave
  // the runtime without events.
  ASSERT_TRUE(fake_->attach_requests[0].events.same_channel(handle.event_tx));

  // Connects the handle to the backend's command loop. cancel() sends through this sender and
  // names the session by the backend id copied on the next line.
  handle.commands = attached->value()->commands;
  handle.acp_session_id = attached->value()->metadata.acp_session_id;
  handle.host_generation_id = attached->value()->metadata.host_generation_id;
  ASSERT_TRUE(manager().register_runtime(std::move(handle)));

  // The local handle was moved into the table, so the cancel goes through the stored one.
  auto cancelled = testing::spawn(io, manager().get_handle("s1")->cancel());
  // The first run() ended for lack of work and left the context stopped; without a restart, the
  // next run() would return at once and the cancel would never execute.
  io.restart();
  io.run();
  // The cancel completes although the command has not been received yet: it reports that the
  // command was queued, not that the backend acted on it.
  EXPECT_TRUE(cancelled->value());
  auto loop = fake_->take_command_receiver();
  ASSERT_TRUE(loop);
  auto command = loop->try_receive();
  ASSERT_TRUE(command);
  EXPECT_EQ(std::get<backend::Cancel>(*command).acp_session_id, "pi:/sessions/s1.jsonl");
}

TEST(PerAgentRuntimeState, ModelRecordsPerRuntime) {
  PerAgentRuntimeState state;
  state.models["s1"] = "openai/gpt-5";
  state.available_commands["s1"] = {kesh::AcpAvailableCommand{"compact", "", ""}};
  EXPECT_EQ(state.model("s1"), "openai/gpt-5");
  EXPECT_EQ(state.model("s2"), std::nullopt);
  // Same lookup as model(), with an empty string in place of an empty optional for a runtime
  // without a model.
  EXPECT_EQ(state.model_or_default("s2"), "");
  // One call clears both maps for the runtime, so neither the model nor the command list outlives
  // it.
  state.remove("s1");
  EXPECT_EQ(state.model("s1"), std::nullopt);
  EXPECT_FALSE(state.available_commands.contains("s1"));
}

}  // namespace
}  // namespace keshd::runtime
