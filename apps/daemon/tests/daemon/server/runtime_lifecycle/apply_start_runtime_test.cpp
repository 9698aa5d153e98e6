/*
 * Drives whole runtime starts against a real runtime manager and session store, while the agent
 * backend, the cloud and the neighbouring server parts are fakes. A test scripts the fakes or
 * seeds the store, calls start(), and then checks the returned outcome or error together with what
 * the fakes recorded. State lives in the fixture, so several starts within one test see what
 * earlier ones left behind. The cases walk through workspace and session checks, environment
 * assembly, reuse or replacement of a running runtime, resume, fresh spawn and thread fork.
 */
#include "daemon/server/runtime_lifecycle/apply_start_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "daemon/server/runtime_lifecycle/fake_start_neighbours.hpp"
#include "fakes/fake_agent_backend.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

using backend::records::BackendSessionAndParticipants;
using config::session_store::SessionBinding;
using keshd::testing::drive;
using keshd::testing::receive_next;
using keshd::testing::spawn;
using testing::FakeNeighbours;

// Agent type used by every start, runtime and binding here; a stored binding is looked up by
// session, workspace and this type together.
constexpr auto kPi = kesh::AgentType::AGENT_TYPE_PI;

class ApplyStartRuntimeTest : public ::testing::Test {
 protected:
  ApplyStartRuntimeTest() : layout_(home_.keshd_home()), workdir_(home_.keshd_home() / "work") {
    std::filesystem::create_directories(workdir_);
    // The manager takes ownership of the fake, so its raw pointer is saved before the move; the
    // tests script and inspect the backend through it.
    auto fake = std::make_unique<keshd::testing::FakeAgentBackend>();
    agent_ = fake.get();
    shared_.emplace(std::make_unique<runtime::RuntimeManager>(layout_, runtime::default_launch_configs(),
                                                              cloud_, std::move(fake)));
    // By default the cloud knows the session but returns an empty record without participants, so
    // a start gets past the lookup unless a test scripts a failure.
    cloud_->answer<BackendSessionAndParticipants>("fetch_session_with_participants", {});
  }

  // Built anew for each start around the same fixture objects, so a change to neighbours_ or
  // store_ between two starts takes effect in the second.
  StartRuntimeDeps deps() {
    return StartRuntimeDeps{*shared_,       cloud_,   store_,     home_.keshd_home() / "runtimes.toml",
                            "daemon-actor", "team-1", neighbours_};
  }

  // Runs the start to completion on io_, so it suits only starts that can finish without outside
  // help. The cancellation test spawns its start by hand because that one has to stay parked.
  StartRuntimeResult start(StartRuntimeArgs args) {
    return drive(io_, spawn(io_, apply_start_runtime(deps(), args)));
  }

  StartRuntimeArgs args(std::string session_id) {
    StartRuntimeArgs out;
    out.session_id = std::move(session_id);
    out.agent_type = kPi;
    return out;
  }

  // Registers runtime `id` (its session too) in `worktree`/`workspace_id`.
  runtime::backend::CommandReceiver add_runtime(const std::string& id, const std::string& worktree,
                                                const std::string& workspace_id) {
    // The sending half goes into the handle and the receiving half back to the caller, which can
    // then read what a start sends to this runtime.
    auto [commands, received] = runtime::backend::command_channel();
    runtime::RuntimeHandle handle(id, kPi, worktree, workspace_id);
    handle.commands = std::move(commands);
    // Runtime id and session id are the same here, which is why the reuse test expects the outcome
    // {"s1", "s1"}.
    handle.session_id = id;
    handle.acp_session_id = "acp-" + id;
    // Idle matters to the test where a start for another workspace replaces this runtime.
    handle.status = kesh::AgentStatus::AGENT_STATUS_IDLE;
    // try_lock suffices because no start is in progress while a test sets up; a lock still held
    // would show up as a failed expectation.
    auto locked = shared_->try_lock();
    EXPECT_TRUE(locked && (*locked)->register_runtime(std::move(handle)));
    return std::move(received);
  }

  // Call this only while nothing holds the manager lock, since the guard is dereferenced directly.
  bool has_runtime(const std::string& id) {
    auto locked = shared_->try_lock();
    return (*locked)->get_handle(id) != nullptr;
  }

  // Must stay ahead of layout_ and workdir_, which are built from it; members are initialised in
  // declaration order.
  quorval::testing::TempHome home_;
  Layout layout_;
  std::filesystem::path workdir_;
  boost::asio::io_context io_;
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  // Not owned: the object belongs to the manager inside shared_, so this pointer is useful only as
  // long as that manager lives.
  keshd::testing::FakeAgentBackend* agent_ = nullptr;
  // Optional because it is filled in the constructor body, after the fake's address has been
  // saved.
  std::optional<runtime::SharedRuntimeManager> shared_;
  config::session_store::SessionStore store_;
  FakeNeighbours neighbours_;
};

TEST_F(ApplyStartRuntimeTest, WorkspaceErrors) {
  // The root is registered but the directory is never created, which separates an unknown
  // workspace from a known one whose path is absent.
  neighbours_.roots["gone"] = (workdir_ / "missing").string();
  struct Case {
    std::string workspace_id;
    std::string worktree;
    StartRuntimeError error;
  };
  const std::vector<Case> cases{
      {"nobody", "",
       StartRuntimeError::make(code::kWorkspaceNotFound, "resolve nobody: workspace not found",
                               phase::kValidation)},
      // A known root that is not on this machine wins over a valid worktree.
      {"gone", workdir_.string(),
       StartRuntimeError::make(
           code::kWorkspacePathUnavailable,
           "workspace path is not available on this machine: " + (workdir_ / "missing").string(),
           phase::kValidation)},
  };
  for (const Case& c : cases) {
    StartRuntimeArgs request = args("s1");
    request.workspace_id = c.workspace_id;
    request.worktree = c.worktree;
    StartRuntimeResult result = start(request);
    // ASSERT rather than EXPECT, so that error() is not read on a result that holds a value.
    ASSERT_FALSE(result) << c.workspace_id;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ApplyStartRuntimeTest, SessionRegistrationErrors) {
  // Nothing is scripted for the later steps, so this start may succeed or fail; the only claim is
  // that a lookup answered by the cloud does not end it in the lookup phase.
  StartRuntimeResult result = start(args("s1"));
  EXPECT_TRUE(result || result.error().phase != phase::kSessionLookup);

  // Stays false for the third start as well. That start still reports the lookup failure, so the
  // lookup error takes precedence over the absent session manager.
  neighbours_.session_manager = false;
  result = start(args("s2"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            StartRuntimeError::make(code::kSessionSubscribeFailed,
                                    "quorval session manager is not available for session runtime",
                                    phase::kSessionSubscribe));

  cloud_->fail("fetch_session_with_participants", backend::BackendError::auth("no token"));
  result = start(args("s3"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, code::kSessionLookupFailed);
  EXPECT_EQ(result.error().phase, phase::kSessionLookup);
  // Only the prefix is compared, as the rest is the backend's own error text.
  EXPECT_TRUE(result.error().message.starts_with("fetch_session_with_participants failed: "));
}

TEST_F(ApplyStartRuntimeTest, EmptySessionReachesTheSpawnAndFails) {
  // Neither a session nor a workspace is named, so the start falls back to this directory and goes
  // on as far as the spawn, for which no attach answer is scripted.
  neighbours_.default_dir = workdir_;
  StartRuntimeResult result = start(args(""));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, code::kSpawnFailed);
  EXPECT_EQ(result.error().phase, phase::kSpawningProcess);
  // With an empty session id there is no session to register, and hence no insert.
  EXPECT_TRUE(neighbours_.inserted.empty());
  // The watch on the default directory is set up even though the start ends in an error.
  EXPECT_EQ(neighbours_.watched, std::vector<std::string>{"@" + workdir_.string()});
}

// A start parked on the manager lock when its task is cancelled (as at
// shutdown) ends with an error instead of running on without the lock, and
// leaves the lock to the next waiter.
TEST_F(ApplyStartRuntimeTest, CancelledWaitForTheManagerEndsTheStart) {
  neighbours_.default_dir = workdir_;
  // "s1" parks in the survey of the session's runtimes; "" in the spawn.
  for (const char* session : {"s1", ""}) {
    // The test itself holds the lock, so the start must park when it asks for the manager.
    std::optional<runtime::SharedRuntimeManager::Locked> holder = shared_->try_lock();
    ASSERT_TRUE(holder);
    boost::asio::cancellation_signal stop;
    // Filled only when the coroutine ends without an exception; together with threw, this lets the
    // message below tell "threw" from "did not end".
    std::optional<StartRuntimeResult> result;
    bool threw = false;
    // Spawned directly instead of through start(), because a cancellation slot has to be bound to
    // the completion handler and the test must regain control while the start is waiting.
    boost::asio::co_spawn(io_, apply_start_runtime(deps(), args(session)),
                          boost::asio::bind_cancellation_slot(
                              stop.slot(), [&](std::exception_ptr error, StartRuntimeResult value) {
                                threw = error != nullptr;
                                if (!error) result = std::move(value);
                              }));
    // An io_context that ran out of work stays stopped until restart(), and poll() then runs only
    // what is ready, so it returns although the start is still parked.
    io_.restart();
    io_.poll();
    ASSERT_FALSE(result) << "session " << session << ": the start did not wait for the lock";
    // Terminal is the type that a coroutine started with co_spawn reacts to by default; a weaker
    // type would be filtered out.
    stop.emit(boost::asio::cancellation_type::terminal);
    io_.restart();
    io_.poll();
    ASSERT_TRUE(result) << "session " << session << (threw ? ": threw" : ": did not end");
    ASSERT_FALSE(*result) << "session " << session;
    EXPECT_EQ(result->error(), StartRuntimeError::make(code::kSpawnFailed, "runtime manager lock abandoned",
                                                       phase::kSpawningProcess));
    // The agent backend was not touched, so the cancelled start did not go on to spawn without the
    // lock.
    EXPECT_TRUE(agent_->attach_requests.empty());
    // If the cancelled waiter were still queued, releasing here could hand it the lock and the
    // try_lock below would fail. That guard is a temporary, so the lock is free again for the next
    // round.
    holder.reset();
    EXPECT_TRUE(shared_->try_lock()) << "session " << session;
  }
}

TEST_F(ApplyStartRuntimeTest, AssemblyErrorEndsTheStart) {
  neighbours_.assemble_error = "no team";
  StartRuntimeResult result = start(args("s1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            StartRuntimeError::make(code::kEnvAssembleFailed, "assemble_runtime_env failed: no team",
                                    phase::kEnvSetup));
}

TEST_F(ApplyStartRuntimeTest, SameWorkspaceRuntimeIsReusedAndGetsThePrompt) {
  runtime::backend::CommandReceiver received = add_runtime("s1", workdir_.string(), "ws-1");
  // Path and workspace id both match those of the registered runtime, which makes it fit for
  // reuse.
  neighbours_.roots["ws-1"] = workdir_.string();
  StartRuntimeArgs request = args("s1");
  request.workspace_id = "ws-1";
  // The blanks around the word are deliberate: the prompt has to reach the runtime untrimmed.
  request.initial_prompt = "  hello ";
  StartRuntimeResult result = start(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (StartRuntimeOutcome{"s1", "s1"}));
  runtime::backend::AcpCommand command = receive_next(io_, received);
  const auto* prompt = std::get_if<runtime::backend::Prompt>(&command);
  ASSERT_NE(prompt, nullptr);
  // A substring search leaves room for other text that may surround the user's prompt.
  EXPECT_NE(prompt->text.find("  hello "), std::string::npos);
  EXPECT_EQ(neighbours_.caught_up, std::vector<std::string>{"s1"});
  // Reuse means the command went to the existing runtime and no second agent was attached.
  EXPECT_TRUE(agent_->attach_requests.empty());
}

TEST_F(ApplyStartRuntimeTest, IdleRuntimeOfAnotherWorkspaceIsStoppedAndTheStoredBindingResumes) {
  // Same session, but another worktree and workspace, so this runtime cannot serve the request.
  // Its command receiver is dropped at once, as the test does not read it.
  add_runtime("s1", "/elsewhere", "ws-old");
  neighbours_.roots["ws-1"] = workdir_.string();
  store_.upsert(SessionBinding::make("s1", "ws-1", static_cast<std::int32_t>(kPi), "acp-stored"));
  StartRuntimeArgs request = args("s1");
  request.workspace_id = "ws-1";
  StartRuntimeResult result = start(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(has_runtime("s1"));
  // The resume goes through the neighbour's attach, keyed by session and workspace. That is why
  // this start succeeds although no attach answer is scripted on the agent.
  EXPECT_EQ(neighbours_.attaches, std::vector<std::string>{"s1/ws-1"});
}

TEST_F(ApplyStartRuntimeTest, ResetBindingSkipsTheResume) {
  neighbours_.roots["ws-1"] = workdir_.string();
  // The same binding that led to a resume in the previous test; here only the reset flag differs.
  store_.upsert(SessionBinding::make("s1", "ws-1", static_cast<std::int32_t>(kPi), "acp-stored"));
  StartRuntimeArgs request = args("s1");
  request.workspace_id = "ws-1";
  request.reset_backend_binding = true;
  start(request);  // the spawn itself is not set up here
  EXPECT_TRUE(neighbours_.attaches.empty());
  // The old binding is removed from the store, not merely passed over, so a later start cannot
  // resume it either.
  EXPECT_EQ(store_.lookup("s1", "ws-1", static_cast<std::int32_t>(kPi)), nullptr);
}

TEST_F(ApplyStartRuntimeTest, FreshSpawnCarriesThePolicyAndStoresTheBinding) {
  neighbours_.roots["ws-1"] = workdir_.string();
  // Scripted reply to the one spawn expected; its session id "acp-new" is what the stored binding
  // must name afterwards.
  agent_->attach_answers.push_back(
      runtime::backend::AcpStartupMetadata{{}, "acp-new", "gen-1", std::nullopt});
  StartRuntimeArgs request = args("s1");
  request.workspace_id = "ws-1";
  request.permission_mode = "full_access";
  request.remember_permission = true;
  StartRuntimeResult result = start(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (StartRuntimeOutcome{"s1", "s1"}));

  ASSERT_EQ(agent_->attach_requests.size(), 1u);
  // The request's "full_access" string has become the flag on the spawn.
  EXPECT_TRUE(agent_->attach_requests[0].full_access);
  EXPECT_EQ(agent_->attach_requests[0].spawn_env.at("EXTRA_VAR"), "1");
  // The daemon joins the session it serves.
  ASSERT_EQ(neighbours_.inserted.size(), 1u);
  // The cloud returned no participants, so this single entry was added by the start, using the
  // actor id given in deps().
  ASSERT_EQ(neighbours_.inserted[0].participants.size(), 1u);
  EXPECT_EQ(neighbours_.inserted[0].participants[0].actor_id, "daemon-actor");
  EXPECT_EQ(neighbours_.inserted[0].participants[0].role, "agent");

  // Loading the file again shows that binding and permission mode reached the disk, which a look
  // at store_ would not.
  auto saved = config::session_store::SessionStore::load(home_.keshd_home() / "runtimes.toml");
  ASSERT_TRUE(saved);
  const SessionBinding* binding = saved->lookup("s1", "ws-1", static_cast<std::int32_t>(kPi));
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->acp_session_id, "acp-new");
  EXPECT_EQ(saved->permission_mode("s1"), "full_access");
  auto locked = shared_->try_lock();
  EXPECT_EQ((*locked)->get_handle("s1")->owner_actor_id, "daemon-actor");
}

TEST_F(ApplyStartRuntimeTest, ThreadForkErrors) {
  neighbours_.roots["ws-1"] = workdir_.string();
  StartRuntimeArgs request = args("child");
  request.workspace_id = "ws-1";
  // The parent session and the message in it at which the child branches off.
  request.fork = std::pair<std::string, std::string>{"parent", "root-msg"};

  // No binding for "parent" is stored yet, so the start ends before any anchor is looked for.
  StartRuntimeResult result = start(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StartRuntimeError::make(code::kParentRuntimeNeverAttached,
                                                    "parent session has no backend binding to fork from",
                                                    phase::kThreadFork));

  // A parent whose messages cannot be loaded has no anchor.
  store_.upsert(SessionBinding::make("parent", "ws-1", static_cast<std::int32_t>(kPi), "pi:/parent.jsonl"));
  cloud_->fail("messages_after_cursor", backend::BackendError::auth("no token"));
  result = start(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            StartRuntimeError::make(code::kThreadForkAnchorMissing,
                                    "no fork anchor metadata for message root-msg", phase::kThreadFork));
  // An error on the fork path must leave the manager lock free, or the next start would wait for
  // it.
  EXPECT_FALSE(shared_->is_locked());
}

TEST_F(ApplyStartRuntimeTest, ThreadForkResumesTheForkedSession) {
  neighbours_.roots["ws-1"] = workdir_.string();
  store_.upsert(SessionBinding::make("parent", "ws-1", static_cast<std::int32_t>(kPi), "pi:/parent.jsonl"));
  backend::records::StoredMessage root;
  root.message_id = "root-msg";
  root.session_id = "parent";
  // The anchor travels in the message's metadata: "leaf-9" from here has to turn up in the
  // backend's fork call below.
  root.metadata_json = R"({"backend_session":{"fork_point":{"pi_leaf_id":"leaf-9"}}})";
  cloud_->answer<std::vector<backend::records::StoredMessage>>("messages_after_cursor", {root});
  // The fork yields a new backend session, distinct from the parent's, and the child's attach must
  // then resume that one.
  agent_->fork_answer = std::string("pi:/forked.jsonl");
  agent_->attach_answers.push_back(
      runtime::backend::AcpStartupMetadata{{}, "pi:/forked.jsonl", "gen-1", std::nullopt});

  StartRuntimeArgs request = args("child");
  request.workspace_id = "ws-1";
  request.fork = std::pair<std::string, std::string>{"parent", "root-msg"};
  StartRuntimeResult result = start(request);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(agent_->attach_requests.size(), 1u);
  EXPECT_EQ(agent_->attach_requests[0].resume_acp_session_id, "pi:/forked.jsonl");
  // Parent backend session, leaf, worktree and isolation domain, joined by semicolons. A search is
  // used because the fake may have logged other calls too.
  EXPECT_NE(std::find(agent_->calls.begin(), agent_->calls.end(),
                      "fork_session_at:pi:/parent.jsonl;leaf-9;" + workdir_.string() + ";workspace:ws-1"),
            agent_->calls.end());
  // The child gets a binding of its own to the forked session, so a later start of it can resume
  // without forking again.
  const SessionBinding* binding = store_.lookup("child", "ws-1", static_cast<std::int32_t>(kPi));
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->acp_session_id, "pi:/forked.jsonl");
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle
