/*
 * Checks how the runtime manager changes a runtime's model, keeps the catalog of known models in
 * memory and on disk, and asks the agent backend for a fresh list. The fixtures share the manager,
 * cloud and agent backend fakes of AttachedRuntimes; a test first sets the fake's answer, then
 * runs the coroutine on an io_context and compares the returned list, the catalog and the log.
 * There are two probe paths. The one for a given context hands errors to its caller and looks for
 * team models before recording, while the one for the default workspace has a time limit and falls
 * back on the persisted list.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attached_runtimes.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "runtime/manager.hpp"
#include "core/sync/wakeup.hpp"
#include "fakes/spawned.hpp"
#include "workspace/model_catalog/model_catalog.hpp"

namespace keshd::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quorval::runtime_env::EnvMap;
using quorval::runtime_env::resolved_env::fingerprint_bindings;
using testing::run_awaitable;
using Models = std::vector<kesh::ModelInfo>;

// Display name and provider may be left empty, so model("gpt-5") is shown as "gpt-5||" in the
// expected texts.
kesh::ModelInfo model(std::string id, std::string display = "", std::string provider = "") {
  kesh::ModelInfo info;
  info.id = std::move(id);
  info.display_name = std::move(display);
  info.provider_name = std::move(provider);
  return info;
}

// "id|display|provider" per model, joined by ",".
std::string show(const Models& models) {
  // An empty list gives an empty string, which the tests use to mean that nothing is recorded.
  // Each entry adds at least its two bars, so the text is empty only before the first model and
  // the comma lands correctly.
  std::string out;
  for (const auto& m : models)
    out += (out.empty() ? "" : ",") + m.id + "|" + m.display_name + "|" + m.provider_name;
  return out;
}

// Success is reduced to "ok" whatever the value is; a failure gives the whole message with its
// prefix, such as "agent error: ", so tests can compare the exact text.
template <class T>
std::string outcome_text(const std::expected<T, KeshError>& outcome) {
  return outcome ? "ok" : outcome.error().message();
}

const EnvMap kPlainEnv{{"OPENAI_API_KEY", "sk-test"}};
// The team provider together with a non-empty gateway token is what makes a probe expect team
// models. The token's value is also searched for in the log later, to show that it does not get
// there.
const EnvMap kTeamEnv{{"QUORVAL_TEAM_PROVIDER", R"({"baseUrl":"http://127.0.0.1:9"})"},
                      {"qv_gateway_token", "qvgw-secret-4711"}};

// The default worktree and the domain ws-probe come back in the fake's call text and in the log,
// so changing them here means changing the expected strings too.
ExecutionContext probe_context(const EnvMap& env, fs::path worktree = "/w/probe") {
  ExecutionContext context;
  context.worktree = std::move(worktree);
  context.isolation = IsolationDomainKey::workspace("ws-probe");
  context.spawn_env.snapshot.bindings = env;
  return context;
}

class ModelChanges : public testing_support::AttachedRuntimes {
 protected:
  // Runs set_current_model and the cloud update it may start.
  void set_current(const std::string& runtime, const std::string& model_id) {
    // set_current_model is given an executor and is not awaited, so a cloud update may still be
    // pending when it returns. Running a context of its own until no work is left means the update
    // has ended before the test looks at the recorded calls.
    asio::io_context io;
    manager().set_current_model(io.get_executor(), runtime, model_id);
    io.run();
  }
};

// The command is addressed by the agent's session id, not by the runtime id r1. Sending it leaves
// the model record empty; set_current_model is what fills that record in the tests below.
TEST_F(ModelChanges, SetModelGoesToTheRuntimesAgentSessionAndRecordsNothing) {
  add("r1");
  ASSERT_TRUE(run_awaitable(manager().send_set_model("r1", "openai/gpt-5")));
  auto command = next_command();
  ASSERT_TRUE(command);
  const auto& set = std::get<backend::SetModel>(*command);
  EXPECT_EQ(set.acp_session_id, "pi:/sessions/r1.jsonl");
  EXPECT_EQ(set.model_id, "openai/gpt-5");
  EXPECT_EQ(manager().agent_state().model("r1"), std::nullopt) << "the agent confirms the change later";
}

// Three different refusals: the runtime is unknown, it has no command channel, or its channel
// exists but is closed.
TEST_F(ModelChanges, SetModelRefusals) {
  add("r1");
  add_unattached("r2");
  EXPECT_EQ(outcome_text(run_awaitable(manager().send_set_model("r9", "m"))),
            "agent error: agent r9 not found");
  EXPECT_EQ(outcome_text(run_awaitable(manager().send_set_model("r2", "m"))),
            "agent error: no ACP command channel");
  // Until here r1 had a working channel, so its refusal comes from the closed channel and not from
  // a missing one.
  end_loop();
  EXPECT_EQ(outcome_text(run_awaitable(manager().send_set_model("r1", "m"))),
            "agent error: ACP command channel closed");
}

// The recorded model is what stops the repeat: the second call finds openai/gpt-5 already there
// and starts no update. Another id starts one again, so three calls lead to two updates. The
// recorded call reads session, owner, model.
TEST_F(ModelChanges, TheSameModelTwiceUpdatesTheCloudOnce) {
  cloud_->succeed("update_participant_model");
  add("r1", "actor-1");
  set_current("r1", "openai/gpt-5");
  set_current("r1", "openai/gpt-5");
  EXPECT_EQ(manager().agent_state().model("r1"), "openai/gpt-5");
  EXPECT_EQ(cloud_->calls(), std::vector<std::string>{"update_participant_model:r1;actor-1;openai/gpt-5"});

  set_current("r1", "team/m1");
  EXPECT_EQ(manager().agent_state().model("r1"), "team/m1");
  EXPECT_EQ(cloud_->calls(), (std::vector<std::string>{"update_participant_model:r1;actor-1;openai/gpt-5",
                                                       "update_participant_model:r1;actor-1;team/m1"}));
}

// Blanks are cut from the session id, owner and model on their way to the cloud: " s-1 " goes out
// as "s-1". The local record keeps the model with its blanks, so later comparisons must expect the
// untrimmed text.
TEST_F(ModelChanges, TheCloudGetsTrimmedValuesAndTheRecordKeepsTheModelAsGiven) {
  cloud_->succeed("update_participant_model");
  RuntimeHandle& handle = add("r1", " actor-1 ");
  handle.session_id = " s-1 ";
  set_current("r1", " openai/gpt-5 ");
  EXPECT_EQ(manager().agent_state().model("r1"), " openai/gpt-5 ");
  EXPECT_EQ(cloud_->calls(), std::vector<std::string>{"update_participant_model:s-1;actor-1;openai/gpt-5"});
}

// The update needs a session id, an owner and a model, none of them blank. Each row takes away one
// of these, the runtime or the cloud itself. The local record is written all the same, even for
// r9, which has no handle.
TEST_F(ModelChanges, OnlyTheLocalRecordChangesWithoutAllThreeCloudKeys) {
  struct Case {
    const char* name;
    const char* runtime;
    const char* session;
    const char* owner;
    const char* model;
    bool cloud;
  };
  const Case cases[] = {
      {"a model of blanks", "r1", "r1", "actor-1", "   ", true},
      {"no owner", "r1", "r1", "", "openai/gpt-5", true},
      {"an owner of blanks", "r1", "r1", "  ", "openai/gpt-5", true},
      {"no session id", "r1", "", "actor-1", "openai/gpt-5", true},
      {"no such runtime", "r9", "r1", "actor-1", "openai/gpt-5", true},
      {"no cloud backend", "r1", "r1", "actor-1", "openai/gpt-5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    cloud_ = std::make_shared<testing::FakeBackend>();
    cloud_->succeed("update_participant_model");
    // A second reference, so the calls can still be read after without_cloud(), whatever that does
    // to cloud_.
    auto observed = cloud_;
    if (!c.cloud) without_cloud();
    RuntimeHandle& handle = add("r1", c.owner);
    // Set after add(), because a handle from add() already has its runtime id as session id, and
    // the row without a session needs it empty.
    handle.session_id = c.session;
    set_current(c.runtime, c.model);
    EXPECT_EQ(manager().agent_state().model(c.runtime), c.model);
    // The streamed front() is evaluated only when the expectation fails, that is, when the list
    // has an entry; on success it does not touch the empty vector.
    EXPECT_TRUE(observed->calls().empty()) << observed->calls().front();
  }
}

// The local record is written although the cloud refuses. The second call therefore sees an
// unchanged model and asks for nothing, which leaves one call and one warning.
TEST_F(ModelChanges, AFailedCloudUpdateIsLoggedAndNotRetried) {
  testing::LogCapture log;
  cloud_->fail("update_participant_model", keshd::backend::BackendError::auth("token expired"));
  add("r1", "actor-1");
  set_current("r1", "openai/gpt-5");
  set_current("r1", "openai/gpt-5");
  EXPECT_EQ(cloud_->calls().size(), 1u);
  EXPECT_EQ(manager().agent_state().model("r1"), "openai/gpt-5");
  EXPECT_EQ(
      log.count(R"(warning update_participant_model failed e="auth error: token expired" session_id=r1)"), 1)
      << log.text();
}

class ModelCatalog : public testing_support::AttachedRuntimes {
 protected:
  // The path the manager saves to. Tests read it back, overwrite it with a marker, or put a
  // directory or a link in its place.
  fs::path catalog_file() const { return layout_.cache_dir() / "model-catalog.toml"; }
};

// The order follows the worktree path, not the time of recording: /w/b is recorded first, yet /w/a
// is read first. It gives shared and a-only; the second shared, from /w/b, is dropped and b-only
// follows.
TEST_F(ModelCatalog, CatalogModelsKeepsTheFirstOfEachIdInWorktreeOrder) {
  EXPECT_TRUE(manager().catalog_models().empty());
  const Models b{model("shared", "Shared from b", "openai"), model("b-only")};
  const Models a{model("shared", "Shared from a", "team"), model("a-only")};
  manager().record_catalog("/w/b", b);
  manager().record_catalog("/w/a", a);
  // Recorded directly under another backend's name, to show that catalog_models() leaves other
  // backends' lists out even for the same worktree.
  manager().model_catalog().record("other-backend", "/w/a", Models{model("foreign")});
  EXPECT_EQ(show(manager().catalog_models()), "shared|Shared from a|team,a-only||,b-only||");
}

TEST_F(ModelCatalog, RecordingWritesTheFileOnlyWhenTheListChanged) {
  const Models first{model("gpt-5", "GPT-5", "openai")};
  manager().record_catalog("/w/a", first);
  ASSERT_TRUE(fs::is_regular_file(catalog_file()));
  // Loaded anew from disk, so the check covers the saved file and not the manager's memory.
  auto reloaded = workspace::model_catalog::DeviceModelCatalog::load(catalog_file());
  EXPECT_EQ(show(reloaded.models_for("pi", "/w/a")), "gpt-5|GPT-5|openai");

  // The marker replaces the saved catalog, so a write by any of the next three calls would show.
  test_files::write_file(catalog_file(), "# untouched\n");
  // Three recordings that change nothing: the same list again, an empty list, and a list for a
  // blank worktree. The empty one does not erase what is stored.
  manager().record_catalog("/w/a", first);
  manager().record_catalog("/w/a", Models{});
  manager().record_catalog("  ", Models{model("other")});
  EXPECT_EQ(test_files::read_file(catalog_file()), "# untouched\n") << "an unchanged catalog was written";

  // The id is the same and the display name alone differs. That counts as a change, so the
  // comparison must cover more than ids.
  manager().record_catalog("/w/a", Models{model("gpt-5", "GPT-5 (new name)", "openai")});
  reloaded = workspace::model_catalog::DeviceModelCatalog::load(catalog_file());
  EXPECT_EQ(show(reloaded.models_for("pi", "/w/a")), "gpt-5|GPT-5 (new name)|openai");
}

// Memory is updated whether or not the save succeeds. The caller gets no error, only one warning
// in the log, and the directory in the way is left standing.
TEST_F(ModelCatalog, ASaveThatFailsIsLoggedAndMemoryKeepsTheList) {
  testing::LogCapture log;
  fs::create_directories(catalog_file());  // a directory where the file belongs
  manager().record_catalog("/w/a", Models{model("gpt-5")});
  EXPECT_EQ(log.count("warning failed to persist model catalog error="), 1) << log.text();
  EXPECT_EQ(show(manager().catalog_models()), "gpt-5||");
  EXPECT_TRUE(fs::is_directory(catalog_file()));
}

// Saving must replace the link itself. Writing through it would overwrite the file it points to,
// here elsewhere.toml, which has to keep its text.
TEST_F(ModelCatalog, ALinkAtTheCatalogPathIsReplacedNotFollowed) {
  const fs::path elsewhere = home_.home() / "elsewhere.toml";
  test_files::write_file(elsewhere, "keep me\n");
  // The link is planted before the first save, so its directory has to be made by hand.
  fs::create_directories(catalog_file().parent_path());
  fs::create_symlink(elsewhere, catalog_file());
  manager().record_catalog("/w/a", Models{model("gpt-5")});
  EXPECT_EQ(test_files::read_file(elsewhere), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(catalog_file()));
  EXPECT_EQ(show(workspace::model_catalog::DeviceModelCatalog::load(catalog_file()).models_for("pi", "/w/a")),
            "gpt-5||");
}

class CatalogProbe : public testing_support::AttachedRuntimes {
 protected:
  // Runs the probe to its end, with no time limit and without a lock on the manager.
  std::expected<Models, KeshError> probe(const ExecutionContext& context) {
    return run_awaitable(manager().probe_catalog_models_with_context(context));
  }
  // Reads the manager's memory for the backend "pi". An empty string means no models are stored
  // for that worktree.
  std::string recorded(const std::string& worktree = "/w/probe") {
    return show(manager().model_catalog().models_for("pi", worktree));
  }
};

// An answer is recorded if it is not empty and, where a team was asked for, holds at least one
// team model: an id beginning "team/" or a provider of exactly "team". So "teams/m1" and the
// provider "Team" both fail. A missing team model brings a warning, while an empty list without a
// team is passed over silently. The caller gets the list in each case.
TEST_F(CatalogProbe, AUsableAnswerIsRecordedAndEveryAnswerIsReturned) {
  // The provider is present but the token is empty, and that is enough for the probe not to look
  // for team models.
  const EnvMap team_without_token{{"QUORVAL_TEAM_PROVIDER", "{}"}, {"qv_gateway_token", ""}};
  struct Case {
    const char* name;
    EnvMap env;
    Models answer;
    bool recorded;
    bool warned;
  };
  const Case cases[] = {
      {"no team asked: any list", kPlainEnv, {model("gpt-5", "GPT-5", "openai")}, true, false},
      {"no team asked: an empty list", kPlainEnv, {}, false, false},
      {"team asked: no team model", kTeamEnv, {model("gpt-5", "GPT-5", "openai")}, false, true},
      {"team asked: an id beginning team/", kTeamEnv, {model("gpt-5"), model("team/m1")}, true, false},
      {"team asked: the provider team", kTeamEnv, {model("m1", "M1", "team")}, true, false},
      {"team asked: the provider Team", kTeamEnv, {model("m1", "M1", "Team")}, false, true},
      {"team asked: an id beginning teams/", kTeamEnv, {model("teams/m1")}, false, true},
      {"team asked: an empty list", kTeamEnv, {}, false, true},
      {"a blank gateway token asks no team", team_without_token, {model("gpt-5")}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    testing::LogCapture log;
    // Called for its effect alone: throughout these tests fake_ is used only after a manager()
    // call.
    manager();
    fake_->context_catalog_answer = c.answer;
    auto answer = probe(probe_context(c.env));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(show(*answer), show(c.answer));
    EXPECT_EQ(recorded(), c.recorded ? show(c.answer) : "");
    // Rows that record nothing expect no file even right after a row that wrote one, so this check
    // relies on fresh() starting with a clean cache directory.
    EXPECT_EQ(fs::exists(layout_.cache_dir() / "model-catalog.toml"), c.recorded);
    const std::string warning =
        "warning catalog probe omitted team models; leaving the persisted catalog "
        "unchanged worktree=/w/probe model_count=" +
        std::to_string(c.answer.size());
    EXPECT_EQ(log.count(warning), c.warned ? 1 : 0) << log.text();
    // The count above looks for the one expected text; this one rules out a further warning of any
    // other kind.
    EXPECT_EQ(log.count("warning"), c.warned ? 1 : 0) << log.text();
    EXPECT_EQ(log.count("qvgw-secret-4711"), 0) << "the gateway token reached the log";
  }
}

// The fake notes worktree, isolation domain, fingerprint of the bindings and their names. A
// binding added, lost or altered between context and backend would change this text.
TEST_F(CatalogProbe, TheBackendIsAskedWithTheContextsExactEnvironment) {
  manager();
  fake_->context_catalog_answer = Models{model("gpt-5")};
  ASSERT_TRUE(probe(probe_context(kTeamEnv)));
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"model_catalog_for_context:/w/probe;workspace:ws-probe;" +
                                                   fingerprint_bindings(kTeamEnv) +
                                                   ";QUORVAL_TEAM_PROVIDER,qv_gateway_token"});
  // The probe takes the backend's lock to ask. If it were not given back, later users of the
  // backend would wait forever.
  EXPECT_TRUE(manager().agent_backend()->try_lock().has_value()) << "the backend's lock was kept";
}

// This path does not fall back on a stored list: the caller sees the error itself. The catalog
// does not even gain an entry for the backend.
TEST_F(CatalogProbe, ABackendErrorComesBackUnchangedAndNothingIsRecorded) {
  manager();
  fake_->context_catalog_answer = std::unexpected(KeshError::agent("pi catalog host exited"));
  EXPECT_EQ(outcome_text(probe(probe_context(kPlainEnv))), "agent error: pi catalog host exited");
  EXPECT_TRUE(manager().model_catalog().by_backend.empty());
}

// The byte FF cannot occur in UTF-8. The catalog key replaces it with U+FFFD, encoded as EF BF BD,
// so a lookup must use the replaced text and not the raw path.
TEST_F(CatalogProbe, AWorktreeThatIsNotUtf8IsRecordedUnderItsReadableText) {
  manager();
  fake_->context_catalog_answer = Models{model("gpt-5")};
  ASSERT_TRUE(probe(probe_context(kPlainEnv, fs::path("/w/caf\xff"))));
  EXPECT_EQ(recorded("/w/caf\xEF\xBF\xBD"), "gpt-5||");
}

// A backend whose catalog call never answers; it notes whether the wait was
// cancelled.
class SilentCatalogBackend : public testing::FakeAgentBackend {
 public:
  // Written once the wait has ended, so it stays false for as long as the call is still hanging.
  bool cancelled = false;
  // Looked at while the backend is asked, so the check does not depend on
  // how soon the probe's limit runs out.
  const core::sync::AsyncLock* manager_lock = nullptr;
  bool manager_held_when_asked = false;

  Pending<std::vector<kesh::ModelInfo>> model_catalog_for_context(std::filesystem::path, IsolationDomainKey,
                                                                  std::string, SpawnEnv) override {
    calls.push_back("model_catalog_for_context (silent)");
    // Sampled before the first suspension, while the probe is still in the middle of asking.
    manager_held_when_asked = manager_lock != nullptr && manager_lock->is_locked();
    auto bell = co_await core::sync::Wakeup::create();
    // Nobody rings this bell, so the wait ends only by cancellation, which wait() reports as
    // false. The list returned afterwards is a late answer that must not be recorded.
    cancelled = !co_await bell->wait();
    co_return Models{model("late")};
  }
};

// A backend whose catalog call ignores cancellation and answers only when
// the test rings its bell.
class StuckCatalogBackend : public testing::FakeAgentBackend {
 public:
  // Empty until the backend has been asked. The test shares it so that it can decide when the
  // answer comes.
  std::shared_ptr<core::sync::Wakeup> bell;
  bool answered = false;

  Pending<std::vector<kesh::ModelInfo>> model_catalog_for_context(std::filesystem::path, IsolationDomainKey,
                                                                  std::string, SpawnEnv) override {
    calls.push_back("model_catalog_for_context (stuck)");
    // From here on the waits in this coroutine ignore the probe's cancellation. Without this line
    // the wait below would end at the limit, as it does in the silent backend.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    bell = co_await core::sync::Wakeup::create();
    co_await bell->wait();
    answered = true;
    co_return Models{model("late")};
  }
};

// The probe under test is a static function that receives the manager and its lock separately, so
// the fixture supplies a lock and can check when it is held.
class DefaultWorkspaceProbe : public testing_support::AttachedRuntimes {
 protected:
  // Only spawns the probe; nothing happens until the caller runs io. That lets a test step through
  // the context or stop before all work is done.
  std::shared_ptr<testing::Spawned<Models>> start(asio::io_context& io, const EnvMap& env,
                                                  std::chrono::milliseconds limit) {
    return testing::spawn(io, RuntimeManager::probe_default_workspace_catalog_with_timeout(
                                  manager_lock_, manager(), probe_context(env), limit));
  }
  // For backends that answer. run() returns when no work is left, so with the one-hour default a
  // limit timer still pending after the answer would hang the test.
  Models probe(const EnvMap& env, std::chrono::milliseconds limit = std::chrono::hours(1)) {
    asio::io_context io;
    auto probed = start(io, env, limit);
    io.run();
    return probed->value();
  }

  core::sync::AsyncLock manager_lock_;
};

// The list has no team model although the environment asks for one. The context probe would warn
// and keep "old"; this path replaces it without a word.
TEST_F(DefaultWorkspaceProbe, ANonEmptyAnswerIsRecordedWithoutTheTeamCheck) {
  testing::LogCapture log;
  manager().record_catalog("/w/probe", Models{model("old")});
  fake_->context_catalog_answer = Models{model("gpt-5", "GPT-5", "openai")};
  EXPECT_EQ(show(probe(kTeamEnv)), "gpt-5|GPT-5|openai");
  EXPECT_EQ(show(manager().model_catalog().models_for("pi", "/w/probe")), "gpt-5|GPT-5|openai");
  EXPECT_EQ(log.count("warning"), 0) << log.text();
  EXPECT_FALSE(manager_lock_.is_locked());
}

// The fallback goes by steps: the probed worktree's own list, then the first worktree in path
// order, then nothing. In the second row /w/b is recorded first, but a1 from /w/a is published.
TEST_F(DefaultWorkspaceProbe, AnEmptyAnswerPublishesThePersistedListQuietly) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Models>> stored;
    std::string published;
  };
  const Case cases[] = {
      {"the worktree's own list", {{"/w/a", {model("a1")}}, {"/w/probe", {model("p1")}}}, "p1||"},
      {"else the first worktree's", {{"/w/b", {model("b1")}}, {"/w/a", {model("a1")}}}, "a1||"},
      {"else nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    testing::LogCapture log;
    manager();
    for (const auto& [worktree, models] : c.stored)
      manager().record_catalog(worktree, models);
    fake_->context_catalog_answer = Models{};
    EXPECT_EQ(show(probe(kPlainEnv)), c.published);
    EXPECT_EQ(log.count("warning"), 0) << log.text();
  }
}

// An error leads to the same persisted list as an empty answer, but with one warning that names
// the worktree and the error.
TEST_F(DefaultWorkspaceProbe, ABackendErrorPublishesThePersistedList) {
  testing::LogCapture log;
  manager().record_catalog("/w/probe", Models{model("p1")});
  fake_->context_catalog_answer = std::unexpected(KeshError::agent("boom"));
  EXPECT_EQ(show(probe(kPlainEnv)), "p1||");
  EXPECT_EQ(
      log.count(
          R"(warning default workspace catalog probe failed; publishing persisted list worktree=/w/probe error="agent error: boom")"),
      1)
      << log.text();
}

TEST_F(DefaultWorkspaceProbe, ABusyBackendRunsOutTheLimitAndTheAbandonedProbeNeverAsks) {
  testing::LogCapture log;
  manager().record_catalog("/w/probe", Models{model("p1")});
  fake_->context_catalog_answer = Models{model("fresh")};
  // Held by the test, so the probe has to queue for the backend's lock and uses up its whole limit
  // there.
  auto busy = manager().agent_backend()->try_lock();
  ASSERT_TRUE(busy);

  asio::io_context io;
  auto probed = start(io, kPlainEnv, std::chrono::milliseconds(20));
  io.run();  // ends once the abandoned probe has given up the backend's lock queue
  EXPECT_EQ(show(probed->value()), "p1||");
  EXPECT_EQ(log.count("warning default workspace catalog probe timed out; publishing persisted list "
                      "worktree=/w/probe timeout_ms=20"),
            1)
      << log.text();

  // With the lock free, a waiter still in the queue would now get its turn and ask the backend.
  // Polling gives it that chance, and the empty call list shows that no one was left waiting.
  busy.reset();
  // run() ended because it had no work left, which leaves the context stopped; without restart()
  // the poll would return at once and prove nothing.
  io.restart();
  io.poll();
  EXPECT_TRUE(fake_->calls.empty()) << fake_->calls.front();
  EXPECT_EQ(show(manager().model_catalog().models_for("pi", "/w/probe")), "p1||");
}

TEST_F(DefaultWorkspaceProbe, ASilentBackendIsAbandonedAtTheLimitWithoutHoldingTheManager) {
  testing::LogCapture log;
  auto silent = std::make_unique<SilentCatalogBackend>();
  // Taken before ownership moves away, since the test reads the backend's notes after the probe.
  SilentCatalogBackend* backend = silent.get();
  backend->manager_lock = &manager_lock_;
  // Has to be in place before the first manager() call, which comes right after and brings the
  // backend into use.
  next_backend_ = std::move(silent);
  manager().record_catalog("/w/probe", Models{model("p1")});

  asio::io_context io;
  auto probed = start(io, kPlainEnv, std::chrono::milliseconds(20));
  io.run();
  EXPECT_FALSE(backend->manager_held_when_asked) << "the manager is held while the backend is asked";
  EXPECT_EQ(show(probed->value()), "p1||");
  EXPECT_EQ(backend->calls, std::vector<std::string>{"model_catalog_for_context (silent)"});
  EXPECT_TRUE(backend->cancelled) << "the abandoned probe was left running";
  EXPECT_EQ(show(manager().model_catalog().models_for("pi", "/w/probe")), "p1||") << "a late answer was kept";
  EXPECT_EQ(log.count("timeout_ms=20"), 1) << log.text();
}

// The caller must be released at the limit even if the backend goes on. The late answer may still
// arrive, but it must not be recorded.
TEST_F(DefaultWorkspaceProbe, ABackendDeafToCancellationDoesNotHoldTheCallerPastTheLimit) {
  testing::LogCapture log;
  auto stuck = std::make_unique<StuckCatalogBackend>();
  StuckCatalogBackend* backend = stuck.get();
  next_backend_ = std::move(stuck);
  manager().record_catalog("/w/probe", Models{model("p1")});

  asio::io_context io;
  auto probed = start(io, kPlainEnv, std::chrono::milliseconds(20));
  // Steps only until the caller has its result. A plain run() here could not show that the caller
  // returned before the backend did.
  while (!probed->done() && io.run_one() > 0) {
  }
  ASSERT_TRUE(probed->done());
  EXPECT_EQ(show(probed->value()), "p1||");
  EXPECT_FALSE(backend->answered) << "the caller waited for the backend";
  EXPECT_EQ(log.count("timeout_ms=20"), 1) << log.text();

  ASSERT_TRUE(backend->bell);
  // Lets the abandoned call finish at last, so the checks below can see that its "late" list was
  // dropped.
  backend->bell->ring();
  io.run();
  EXPECT_TRUE(backend->answered);
  EXPECT_EQ(show(manager().model_catalog().models_for("pi", "/w/probe")), "p1||") << "a late answer was kept";
  // The bell belongs to this io_context; it must go before the context does.
  backend->bell.reset();
}

// Pins both constants, because the probe tests above pass limits of their own and would not notice
// a changed default.
TEST_F(DefaultWorkspaceProbe, TheDefaultLimitIsTwoSeconds) {
  EXPECT_EQ(RuntimeManager::kDefaultCatalogProbeLimit, std::chrono::milliseconds(2000));
  EXPECT_EQ(RuntimeManager::kPermissionPolicyAckWait, std::chrono::seconds(5));
}

// The workspace id becomes the domain "workspace:ws-1". The call text then holds the fingerprint,
// the binding names, the flag and the worktree, so a swapped argument would show.
TEST_F(ModelCatalog, PrewarmAsksForTheWorkspacesHostUnderItsNamedDomain) {
  const EnvMap env{{"A", "1"}, {"B", "2"}};
  run_awaitable(manager().prewarm_agent_backend_for_workspace("ws-1", env, true, "/w/a"));
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"prewarm_workspace:workspace:ws-1;" +
                                                   fingerprint_bindings(env) + ";A,B;true;/w/a"});
  EXPECT_TRUE(manager().agent_backend()->try_lock().has_value()) << "the backend's lock was kept";
}

TEST_F(ModelCatalog, PrewarmsAskedForAfterTheExitShutdownStartNoHost) {
  // A start-up prewarm that gets the manager's lock only after the exit
  // stopped everything must not leave a host behind the daemon.
  EXPECT_EQ(run_awaitable(manager().shutdown_for_exit()), 0u);
  // Calls made by the shutdown itself do not matter here; what counts is that both prewarm forms
  // add none afterwards.
  fake_->calls.clear();
  run_awaitable(manager().prewarm_agent_backend_for_workspace("ws-1", EnvMap{{"A", "1"}}, false, "/w/a"));
  run_awaitable(manager().prewarm_agent_backend());
  EXPECT_TRUE(fake_->calls.empty()) << fake_->calls.front();
}

}  // namespace
}  // namespace keshd::runtime
