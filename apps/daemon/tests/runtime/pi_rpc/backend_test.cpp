/*
 * Exercises the Pi backend from its parsing helpers up to attaching, forking, prompting and
 * provider authentication. The coroutine tests put a fake host process into the backend's pool
 * under the key the request leads to, call the backend, and then compare the command lines the
 * host echoed with the expected order. Routes, open sessions and emitted event frames are checked
 * as well, since later calls depend on that shared state.
 */
#include "runtime/pi_rpc/backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/attach.hpp"
#include "runtime/pi_rpc/backend_rig.hpp"
#include "runtime/pi_rpc/login/records.hpp"
#include "runtime/pi_rpc/login/registry.hpp"
#include "runtime/pi_rpc/model_ids.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "runtime/pi_rpc/prompt_turn.hpp"
#include "runtime/pi_rpc/responses.hpp"
#include "runtime/pi_rpc/session_paths.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using keshd::testing::next_frame;
using keshd::testing::RigHost;
using keshd::testing::run_rig;
using keshd::testing::start_rig_host;

// --- reading host answers ---------------------------------------------------

TEST(PiResponses, ModelsFromResponse) {
  // The id becomes "provider/id", or the bare id when the provider is empty or missing, and the
  // display name falls back to the bare id. The modelId field is read only when id is absent: a
  // numeric id drops the entry even if modelId is usable.
  const struct {
    const char* name;
    const char* answer;
    std::vector<std::string> ids;
    std::vector<std::string> names;
  } cases[] = {
      {"provider and id", R"({"data":{"models":[{"provider":"p","id":"m"}]}})", {"p/m"}, {"m"}},
      {"empty provider gives the bare id",
       R"({"data":{"models":[{"provider":"","id":"m","name":"M"}]}})",
       {"m"},
       {"M"}},
      {"id wins over modelId",
       R"({"data":{"models":[{"provider":"p","id":"a","modelId":"b"}]}})",
       {"p/a"},
       {"a"}},
      {"numeric id is skipped even with modelId", R"({"data":{"models":[{"id":1,"modelId":"b"}]}})", {}, {}},
      {"modelId when id is missing", R"({"data":{"models":[{"modelId":"b"}]}})", {"b"}, {"b"}},
      {"non-objects and empty ids skipped, order kept",
       R"({"data":{"models":[3,{"id":""},{"id":"z"},{"id":"a"},{"id":"z"}]}})",
       {"z", "a", "z"},
       {"z", "a", "z"}},
      {"models not an array", R"({"data":{"models":{}}})", {}, {}},
      {"no data", R"({"success":true})", {}, {}},
  };
  for (const auto& c : cases) {
    const auto models = models_from_response(Json::parse(c.answer));
    std::vector<std::string> ids, names;
    // Both lists keep the order and the duplicates of the answer, so sorting or removing repeats
    // would fail the "z", "a", "z" row.
    for (const auto& m : models) {
      ids.push_back(m.id);
      names.push_back(m.display_name);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(names, c.names) << c.name;
  }
}

TEST(PiResponses, CommandsFromResponse) {
  // Of the five entries only "review" and "b" survive: an empty name, a missing name and the
  // number 7 are dropped. A description that isn't a string doesn't drop its command but reads as
  // empty.
  const auto commands = commands_from_response(Json::parse(
      R"({"data":{"commands":[{"name":"review","description":"R"},{"name":""},{"description":"x"},7,{"name":"b","description":3}]}})"));
  // Stops here on a wrong count, because the lines below index the vector unchecked.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].name, "review");
  EXPECT_EQ(commands[0].description, "R");
  EXPECT_EQ(commands[1].name, "b");
  EXPECT_EQ(commands[1].description, "");
  EXPECT_EQ(commands[1].input_hint, "");
  EXPECT_TRUE(commands_from_response(Json::parse(R"({"data":{}})")).empty());
}

// The split is at the first slash and both sides must be non-empty. "x/y/z" gives provider "x" and
// model "y/z", so model ids may hold slashes themselves.
TEST(PiResponses, SplitModelId) {
  EXPECT_EQ(split_model_id("/x"), std::nullopt);
  EXPECT_EQ(split_model_id("x/"), std::nullopt);
  EXPECT_EQ(split_model_id("x"), std::nullopt);
  EXPECT_EQ(split_model_id("x/y/z"), (ModelIdParts{"x", "y/z"}));
}

TEST(PiResponses, CanonicalDirResolvesLinksAndKeepsMissingPaths) {
  quorval::testing::TempHome home;
  const fs::path real = home.home() / "real";
  fs::create_directories(real / "sub");
  fs::create_symlink(real, home.home() / "link");
  // The expected value is resolved too, because the temporary home may itself lie behind a link.
  const std::string expected = fs::canonical(real).string();
  EXPECT_EQ(canonical_dir(home.home() / "link"), expected);
  EXPECT_EQ(canonical_dir(real / "sub" / ".."), expected);
  // A path that can't be resolved comes back as given, not as an error or an empty string.
  EXPECT_EQ(canonical_dir("/no/such/dir"), "/no/such/dir");
}

// A default plan means neither a login to bind nor a refresh. A logout or refresh passes on its
// providerId untrimmed, as " x " shows, but an id of blanks only counts as none. Changes to the
// models ask for a refresh without a provider, even when the request names one.
TEST(PiResponses, AuthRequestRefreshTargets) {
  const struct {
    const char* request;
    AuthRequestPlan plan;
  } cases[] = {
      {R"({"type":"auth_login_start","loginId":"L1"})", {.login_id = "L1"}},
      {R"({"type":"auth_login_start","loginId":5})", {}},
      {R"({"type":"auth_logout","providerId":"anthropic"})",
       {.refresh = true, .refresh_provider = "anthropic"}},
      {R"({"type":"auth_refresh","providerId":" x "})", {.refresh = true, .refresh_provider = " x "}},
      {R"({"type":"auth_logout","providerId":"   "})", {.refresh = true}},
      {R"({"type":"auth_refresh"})", {.refresh = true}},
      {R"({"type":"auth_models_put","providerId":"p"})", {.refresh = true}},
      {R"({"type":"auth_models_delete"})", {.refresh = true}},
      {R"({"type":"auth_list"})", {}},
      {R"([1])", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_auth_request(Json::parse(c.request)), c.plan) << c.request;
}

// --- the session directory guard --------------------------------------------

TEST(PiSessionPaths, ResumePathMustLieInsideTheSessionDirectory) {
  quorval::testing::TempHome home;
  const fs::path dir = home.home() / "sessions" / "abc";
  fs::create_directories(dir / "nested");
  // The sibling "abcd" begins with the same text as "abc", so a guard that compared plain string
  // prefixes would let it through.
  fs::create_directories(home.home() / "sessions" / "abcd");
  // The link lies inside the directory but points out of it, and its target is never created, so
  // the guard has to refuse a link even when it dangles.
  fs::create_symlink(home.home() / "secret.jsonl", dir / "link.jsonl");
  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {dir / "s.jsonl", true},
      {dir / "nested" / "s.jsonl", true},
      {dir / "nested" / ".." / "s.jsonl", true},
      {dir / ".." / "abcd" / "s.jsonl", false},
      {home.home() / "sessions" / "abcd" / "s.jsonl", false},
      {dir / "link.jsonl", false},
      {dir, false},
      {"/etc/passwd", false},
      {"relative.jsonl", false},
  };
  // None of the accepted files exists, so the guard must judge paths that are still missing. The
  // directory itself is not inside itself, and a relative path is refused.
  for (const auto& c : cases)
    EXPECT_EQ(lies_inside_session_dir(dir, c.path), c.inside) << c.path;
}

// --- attach ---------------------------------------------------------------------

class PiAttach : public ::testing::Test {
 protected:
  // The worktree is created before its path is resolved, because canonical_dir leaves a missing
  // path as it is. The session directory is derived from that resolved path, the same one key()
  // uses.
  void SetUp() override {
    worktree = home.home() / "work";
    fs::create_directories(worktree);
    layout.emplace(Layout::from_env());
    session_dir = session_dir_for(*layout, canonical_dir(worktree));
    fs::create_directories(session_dir);
  }

  // Must agree with request() on the fingerprint, directory and domain, otherwise the backend
  // would not find the fake host in its pool. The directory is resolved here, while request()
  // passes it as given.
  process::PoolKey key() const {
    return {.env_fingerprint = "fp",
            .worktree = canonical_dir(worktree),
            .domain = IsolationDomainKey::workspace("w")};
  }

  // Describes a plain new session; tests add a resume id, a model or candidates on top. The sender
  // is moved in, so each attach needs a channel of its own.
  backend::AttachRequest request(events::EventSender sender) const {
    backend::AttachRequest r;
    r.isolation = IsolationDomainKey::workspace("w");
    r.env_fingerprint = "fp";
    r.working_dir = worktree.string();
    r.events = std::move(sender);
    return r;
  }

  // A backend whose pool holds a fake host for key().
  std::pair<std::unique_ptr<PiRpcBackend>, RigHost> backend_with_host(const asio::any_io_executor& ex,
                                                                      bool legacy,
                                                                      std::vector<std::string> faults = {}) {
    // The pool and the returned RigHost share the same process, and the list of echoed lines is
    // held by shared pointer, so the caller's copy keeps seeing what the host reads. Each call
    // makes a separate backend and host, which lets one test use several with different faults.
    auto backend = std::make_unique<PiRpcBackend>(ex, PiBackendOptions{.layout = *layout});
    RigHost host = start_rig_host(ex, legacy, session_dir, std::move(faults));
    backend->shared()->pool.insert(key(), host.process);
    return {std::move(backend), host};
  }

  // Writes a session file with just a header line. The temporary stream closes at the end of its
  // statement, so the content is on disk before the path is handed to a host.
  std::string existing_session_file(const std::string& name) const {
    const fs::path file = session_dir / name;
    std::ofstream(file) << R"({"type":"session","id":"s"})"
                        << "\n";
    return file.string();
  }

  quorval::testing::TempHome home;
  fs::path worktree;
  std::optional<Layout> layout;
  fs::path session_dir;
};

// Follows a whole attach without a resume id: the commands sent, the metadata returned, the
// bookkeeping on the process and in the routes, and the first event on the channel.
TEST_F(PiAttach, NewSessionOnAMultiSessionHost) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, false);
    auto [sender, receiver] = events::runtime_event_channel();
    backend::AttachRequest r = request(std::move(sender));
    r.model_candidates = {"", "nope/x", "fake/fake-large"};
    auto attached = co_await backend->attach_session(std::move(r));
    EXPECT_TRUE(attached.has_value()) << (attached ? "" : attached.error().message());
    // The coroutine bodies use EXPECT with an explicit co_return, because the ASSERT macros
    // contain a plain return, which a coroutine doesn't allow.
    if (!attached) co_return;
    const auto& meta = attached->metadata;
    EXPECT_TRUE(meta.acp_session_id.starts_with("pi:" + session_dir.string())) << meta.acp_session_id;
    EXPECT_EQ(meta.models.size(), 2u);
    // The fake's session model is fake/fake-small, listed: it wins over the candidates.
    EXPECT_EQ(meta.current_model, std::optional<std::string>("fake/fake-small"));
    EXPECT_EQ(meta.host_generation_id, host.process->generation_id());
    // With no model requested, get_state is what tells the backend the session's current model.
    // Models are listed before that, so the answer can be checked against the list.
    EXPECT_EQ(host.sent_types(),
              (std::vector<std::string>{"new_session", "get_available_models", "get_state", "get_commands"}));
    const auto sent = host.sent();
    // The model list belongs to the host and names no session, while the two later commands must
    // say which of the host's sessions they mean.
    EXPECT_FALSE(sent[1].contains("sessionId"));
    EXPECT_EQ(sent[2].value("sessionId", ""), meta.acp_session_id);
    EXPECT_EQ(sent[3].value("sessionId", ""), meta.acp_session_id);
    EXPECT_TRUE(host.process->open_sessions.contains(meta.acp_session_id));
    // The route is stored under the full id with its "pi:" prefix and holds the pool key, which
    // leads from a session back to its host.
    EXPECT_EQ(backend->shared()->routes.at(meta.acp_session_id).host_key, key());

    // The commands fetched last during the attach arrive as the first frame on the session's
    // channel.
    auto frame = co_await next_frame(receiver);
    EXPECT_TRUE(frame.has_value());
    if (frame) {
      const auto* commands = std::get_if<kesh::AcpEvent::AvailableCommands>(&*frame->event.event);
      EXPECT_NE(commands, nullptr);
      if (commands) {
        EXPECT_EQ(commands->value.commands.size(), 2u);
      }
    }
    host.process->kill();
  });
}

// A requested model replaces the get_state step: "fake/fake-large" is split and sent as set_model
// with provider "fake" and modelId "fake-large", and on success it is the current model.
TEST_F(PiAttach, ResumeInsideTheSessionDirectoryOpensIt) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, false);
    const std::string file = existing_session_file("old.jsonl");
    auto [sender, receiver] = events::runtime_event_channel();
    backend::AttachRequest r = request(std::move(sender));
    r.resume_acp_session_id = "pi:" + file;
    r.requested_model = "fake/fake-large";
    auto attached = co_await backend->attach_session(std::move(r));
    EXPECT_TRUE(attached.has_value());
    if (!attached) co_return;
    EXPECT_EQ(attached->metadata.acp_session_id, "pi:" + file);
    EXPECT_EQ(attached->metadata.current_model, std::optional<std::string>("fake/fake-large"));
    const auto sent = host.sent();
    EXPECT_EQ(host.sent_types(), (std::vector<std::string>{"open_session", "get_available_models",
                                                           "set_model", "get_commands"}));
    // The host gets the bare file path, without the "pi:" prefix of the session id.
    EXPECT_EQ(sent[0].value("sessionPath", ""), file);
    EXPECT_FALSE(sent[0].contains("sessionId"));
    EXPECT_EQ(sent[2].value("provider", ""), "fake");
    EXPECT_EQ(sent[2].value("modelId", ""), "fake-large");
    host.process->kill();
  });
}

// A resume id from a binding that names a file outside the worktree's
// session directory is never opened.
TEST_F(PiAttach, ResumeOutsideTheSessionDirectoryStartsFresh) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    keshd::testing::LogCapture logs;
    auto [backend, host] = backend_with_host(ex, false);
    const fs::path outside = home.home() / "elsewhere.jsonl";
    // The file really exists, so the refusal below comes from where it lies and not from a failed
    // open.
    std::ofstream(outside) << R"({"type":"session","id":"s"})"
                           << "\n";
    // The second id starts with the session directory's own text and leaves it through "..", which
    // only a normalising check notices.
    for (const std::string& id :
         {"pi:" + outside.string(), "pi:" + (session_dir / ".." / "x.jsonl").string()}) {
      host.forget_sent();
      auto [sender, receiver] = events::runtime_event_channel();
      backend::AttachRequest r = request(std::move(sender));
      r.resume_acp_session_id = id;
      auto attached = co_await backend->attach_session(std::move(r));
      EXPECT_TRUE(attached.has_value()) << id;
      if (attached) {
        EXPECT_NE(attached->metadata.acp_session_id, id);
      }
      // The first command is already new_session, so the host was not even asked to open the
      // refused path.
      EXPECT_EQ(host.sent_types().front(), "new_session") << id;

      auto [sender2, receiver2] = events::runtime_event_channel();
      backend::AttachRequest only = request(std::move(sender2));
      only.resume_acp_session_id = id;
      // With resume_only the same refusal becomes an error, because starting a new session instead
      // is forbidden.
      only.resume_only = true;
      host.forget_sent();
      auto refused = co_await backend->attach_session(std::move(only));
      EXPECT_FALSE(refused.has_value()) << id;
      if (!refused) {
        EXPECT_NE(refused.error().message().find("not resumable (new-session fallback forbidden)"),
                  std::string::npos);
      }
      // The guard runs before any command goes out, so the host hears nothing at all.
      EXPECT_TRUE(host.sent_types().empty()) << id;
    }
    EXPECT_TRUE((logs.count("pi resume path outside the session directory refused") > 0));
    host.process->kill();
  });
}

// Only the parsing is checked here: an id yields a path when it has the "pi:" prefix and something
// after it. "pi:/a/b.jsonl" gives "/a/b.jsonl", while "pi:" alone gives none.
TEST_F(PiAttach, ResumeIdsThatNameNoFileStartNewSessions) {
  EXPECT_EQ(resume_path_of(std::string("pi:")), std::nullopt);
  EXPECT_EQ(resume_path_of(std::string("x:/a/b.jsonl")), std::nullopt);
  EXPECT_EQ(resume_path_of(std::nullopt), std::nullopt);
  EXPECT_EQ(resume_path_of(std::string("pi:/a/b.jsonl")), std::optional<std::string>("/a/b.jsonl"));
}

TEST_F(PiAttach, ResumeOnlyFailureSendsNoNewSession) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, false);
    auto [sender, receiver] = events::runtime_event_channel();
    backend::AttachRequest r = request(std::move(sender));
    // The path lies inside the session directory but no such file is there, so it passes the guard
    // and it is the host that fails to open it.
    const std::string missing = (session_dir / "gone.jsonl").string();
    r.resume_acp_session_id = "pi:" + missing;
    r.resume_only = true;
    auto attached = co_await backend->attach_session(std::move(r));
    EXPECT_FALSE(attached.has_value());
    if (!attached) {
      // The host's own error is appended to the outer message, which is why "agent error:" appears
      // twice.
      EXPECT_TRUE(attached.error().message().starts_with(
          "agent error: pi session " + missing +
          " not resumable (new-session fallback forbidden): agent error: pi open_session failed"))
          << attached.error().message();
    }
    EXPECT_EQ(host.sent_types(), (std::vector<std::string>{"open_session"}));
    // A failed attach must leave no route behind, or a later prompt could be sent to a session
    // that was never opened.
    EXPECT_TRUE(backend->shared()->routes.empty());
    host.process->kill();
  });
}

// A model the host refuses doesn't fail the attach. The backend asks get_state after the failed
// set_model and reports the model the session really has.
TEST_F(PiAttach, FailedInitialModelFallsBackToTheSessionModel) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, false);
    auto [sender, receiver] = events::runtime_event_channel();
    backend::AttachRequest r = request(std::move(sender));
    r.requested_model = "a/b/c";
    auto attached = co_await backend->attach_session(std::move(r));
    EXPECT_TRUE(attached.has_value());
    if (!attached) co_return;
    const auto sent = host.sent();
    EXPECT_EQ(sent[2].value("type", ""), "set_model");
    EXPECT_EQ(sent[2].value("provider", ""), "a");
    EXPECT_EQ(sent[2].value("modelId", ""), "b/c");
    EXPECT_EQ(sent[3].value("type", ""), "get_state");
    EXPECT_EQ(attached->metadata.current_model, std::optional<std::string>("fake/fake-small"));
    host.process->kill();
  });
}

// A legacy host works on one current session, so no command carries a sessionId and the process
// records the active one in current_session. Resuming therefore switches the host over instead of
// opening a second session beside the first.
TEST_F(PiAttach, LegacyHostNewSessionAndResume) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, true);
    auto [sender, receiver] = events::runtime_event_channel();
    auto attached = co_await backend->attach_session(request(std::move(sender)));
    EXPECT_TRUE(attached.has_value());
    if (!attached) co_return;
    EXPECT_TRUE(attached->metadata.acp_session_id.starts_with("pi:" + session_dir.string()));
    EXPECT_EQ(host.sent_types(),
              (std::vector<std::string>{"get_state", "new_session", "get_state", "get_available_models",
                                        "get_state", "get_commands"}));
    for (const auto& line : host.sent())
      EXPECT_FALSE(line.contains("sessionId")) << line.dump();
    EXPECT_EQ(host.process->current_session, attached->metadata.acp_session_id);

    // Clears the first attach's commands, so the index used below counts from the start of the
    // resume.
    host.forget_sent();
    const std::string file = existing_session_file("legacy.jsonl");
    auto [sender2, receiver2] = events::runtime_event_channel();
    backend::AttachRequest r = request(std::move(sender2));
    r.resume_acp_session_id = "pi:" + file;
    auto resumed = co_await backend->attach_session(std::move(r));
    EXPECT_TRUE(resumed.has_value());
    if (resumed) {
      EXPECT_EQ(resumed->metadata.acp_session_id, "pi:" + file);
    }
    EXPECT_EQ(host.sent_types().at(1), "switch_session");
    EXPECT_EQ(host.process->current_session, "pi:" + file);
    host.process->kill();
  });
}

// Eviction makes room before the new session is created, so close_session must be the first
// command. Afterwards the count is 8 - 1 + 1 = 8.
TEST_F(PiAttach, EightSessionCapEvictsTheLeastRecentlyUsedSessionNotInTurn) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, false);
    // Last use runs from 100 seconds ago for "pi:/s0" to 93 seconds ago for "pi:/s7", so "pi:/s1"
    // at 99 seconds is the oldest that may go.
    const auto now = process::PiProcess::Clock::now();
    for (int i = 0; i < 8; ++i)
      host.process->open_sessions["pi:/s" + std::to_string(i)] = now - std::chrono::seconds(100 - i);
    // The oldest is in a turn: the next oldest goes.
    auto [s0, r0] = events::runtime_event_channel();
    // Only "pi:/s0" gets a route, marked as in a turn. The other seven have none and count as
    // idle.
    backend->shared()->routes.insert_or_assign(
        "pi:/s0",
        Route{
            .host_key = key(), .events = events::EventSink::forward_to(ex, std::move(s0)), .in_turn = true});
    auto [sender, receiver] = events::runtime_event_channel();
    auto attached = co_await backend->attach_session(request(std::move(sender)));
    EXPECT_TRUE(attached.has_value());
    const auto sent = host.sent();
    EXPECT_EQ(sent.at(0).value("type", ""), "close_session");
    EXPECT_EQ(sent.at(0).value("sessionId", ""), "pi:/s1");
    EXPECT_EQ(sent.at(1).value("type", ""), "new_session");
    EXPECT_FALSE(host.process->open_sessions.contains("pi:/s1"));
    EXPECT_TRUE(host.process->open_sessions.contains("pi:/s0"));
    EXPECT_EQ(host.process->open_sessions.size(), 8u);
    backend->shared()->routes.clear();
    host.process->kill();
  });
}

// The cap gives way when nothing may be evicted: eight sessions in a turn stay open and the new
// one makes nine. Running turns are never cut off to keep the limit.
TEST_F(PiAttach, EverySessionInTurnMeansNoEviction) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, false);
    for (int i = 0; i < 8; ++i) {
      const std::string id = "pi:/s" + std::to_string(i);
      host.process->open_sessions[id] = process::PiProcess::Clock::now();
      auto [s, r] = events::runtime_event_channel();
      backend->shared()->routes.insert_or_assign(
          id,
          Route{
              .host_key = key(), .events = events::EventSink::forward_to(ex, std::move(s)), .in_turn = true});
    }
    auto [sender, receiver] = events::runtime_event_channel();
    auto attached = co_await backend->attach_session(request(std::move(sender)));
    EXPECT_TRUE(attached.has_value());
    EXPECT_EQ(host.sent_types().front(), "new_session");
    EXPECT_EQ(host.process->open_sessions.size(), 9u);
    backend->shared()->routes.clear();
    host.process->kill();
  });
}

// --- fork -------------------------------------------------------------------------

TEST_F(PiAttach, ForkFailuresInOrder) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // This backend has no host in its pool, so the first three errors must come from checking the
    // arguments alone.
    PiRpcBackend empty(ex, PiBackendOptions{.layout = *layout});
    backend::ForkSpec spec;
    spec.working_dir = worktree.string();
    spec.env_fingerprint = "fp";
    spec.isolation = IsolationDomainKey::workspace("w");
    spec.parent_acp_session_id = "pi:";
    spec.fork_leaf_id = "leaf";
    auto forked = co_await empty.fork_session_at(spec);
    EXPECT_EQ(forked.error().message(), "agent error: invalid pi parent acp session id: pi:");

    spec.parent_acp_session_id = "pi:" + existing_session_file("parent.jsonl");
    spec.fork_leaf_id = "";
    forked = co_await empty.fork_session_at(spec);
    EXPECT_EQ(forked.error().message(),
              "agent error: pi thread fork requires fork_leaf_id (anchor agent_end.leafId)");

    // A parent outside the session directory fails before any host is asked.
    spec.fork_leaf_id = "leaf";
    // Changing a copy keeps the valid parent in the original for the later cases.
    backend::ForkSpec outside = spec;
    outside.parent_acp_session_id = "pi:" + (home.home() / "other.jsonl").string();
    forked = co_await empty.fork_session_at(outside);
    EXPECT_EQ(forked.error().message(),
              "agent error: pi thread fork parent lies outside the session directory");
    // Confirms that the failed forks did not start a host on the way.
    EXPECT_EQ(empty.host_count(), 0u);

    auto [legacy_backend, legacy_host] = backend_with_host(ex, true);
    forked = co_await legacy_backend->fork_session_at(spec);
    EXPECT_EQ(forked.error().message(), "agent error: pi thread fork requires host mode");
    legacy_host.process->kill();

    auto [backend, host] = backend_with_host(ex, false, {"fail-on=fork_session"});
    // The fake host refuses the command, and its error is wrapped once more, hence the doubled
    // "agent error:" in the message.
    forked = co_await backend->fork_session_at(spec);
    EXPECT_TRUE(
        forked.error().message().starts_with("agent error: agent error: pi fork_session failed: refused"))
        << forked.error().message();
    host.process->kill();

    auto [good_backend, good_host] = backend_with_host(ex, false);
    forked = co_await good_backend->fork_session_at(spec);
    EXPECT_TRUE(forked.has_value());
    if (forked) {
      EXPECT_TRUE(forked->starts_with("pi:" + session_dir.string()));
    }
    const auto sent = good_host.sent();
    // Dropping three characters removes "pi:", since the host expects the parent as a plain path.
    EXPECT_EQ(sent.at(0).value("parentSessionPath", ""), spec.parent_acp_session_id.substr(3));
    EXPECT_EQ(sent.at(0).value("forkLeafId", ""), "leaf");
    good_host.process->kill();
  });
}

// --- prompt turn --------------------------------------------------------------------

TEST_F(PiAttach, PromptForAnUnknownSessionEmitsNothing) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    keshd::testing::LogCapture logs;
    auto [backend, host] = backend_with_host(ex, false);
    backend::Prompt prompt{.acp_session_id = "pi:/nobody", .text = "hi"};
    co_await do_prompt(backend->shared(), std::move(prompt));
    EXPECT_TRUE(host.sent_types().empty());
    EXPECT_TRUE((logs.count("prompt for unknown pi session") > 0));
    host.process->kill();
  });
}

TEST_F(PiAttach, PromptAnnouncesTheTurnAndSteersASecondOne) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, false, {"silent-on=prompt"});
    auto [sender, receiver] = events::runtime_event_channel();
    auto attached = co_await backend->attach_session(request(std::move(sender)));
    if (!attached) co_return;
    const std::string id = attached->metadata.acp_session_id;
    (void)co_await next_frame(receiver);  // the available commands
    // Drops the attach's commands, so the count of sent lines below covers only the two prompts.
    host.forget_sent();

    // The fake never acknowledges: the prompt is sent, then waits; run it beside.
    backend::Prompt first{.acp_session_id = id, .text = "hello", .reply_to = "r1"};
    asio::co_spawn(ex, do_prompt(backend->shared(), std::move(first)), asio::detached);
    // Waiting for the Active frame makes sure the first turn has begun before the second prompt is
    // spawned; otherwise it might not be treated as a follow-up.
    auto frame = co_await next_frame(receiver);
    EXPECT_TRUE(frame.has_value());
    if (frame) {
      const auto* change = std::get_if<kesh::AcpEvent::StatusChange>(&*frame->event.event);
      EXPECT_NE(change, nullptr);
      if (change) {
        EXPECT_EQ(change->value.new_status, kesh::AgentStatus::AGENT_STATUS_ACTIVE);
      }
      EXPECT_EQ(frame->reply_to, std::optional<std::string>("r1"));
    }
    backend::Prompt second{.acp_session_id = id, .text = "more"};
    asio::co_spawn(ex, do_prompt(backend->shared(), std::move(second)), asio::detached);
    // Both prompts reach the host; the second steers.
    asio::steady_timer guard(ex, std::chrono::milliseconds(20));
    // Polls up to 500 times at 20 ms, about 10 seconds, then lets the size check fail. Each wait
    // gives the io_context back to the prompts and the host's output reader, which run on the same
    // thread.
    for (int i = 0; i < 500 && host.sent().size() < 2; ++i) {
      guard.expires_after(std::chrono::milliseconds(20));
      co_await guard.async_wait(asio::use_awaitable);
    }
    const auto sent = host.sent();
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() == 2) {
      EXPECT_EQ(sent[0].value("message", ""), "hello");
      EXPECT_EQ(sent[0].value("sessionId", ""), id);
      EXPECT_FALSE(sent[0].contains("streamingBehavior"));
      // A prompt during a running turn is not queued as a new one but marked "steer"; the first
      // prompt must not carry that field.
      EXPECT_EQ(sent[1].value("streamingBehavior", ""), "steer");
    }
    EXPECT_EQ(receiver.try_receive().has_value(), false);  // no second Idle→Active
    host.process->kill();
  });
}

// A refused prompt still closes its turn: Active, then the error, then Idle, so a listener is not
// left with a session that looks busy.
TEST_F(PiAttach, FailedPromptEndsTheTurnWithAnError) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [backend, host] = backend_with_host(ex, false, {"fail-on=prompt"});
    auto [sender, receiver] = events::runtime_event_channel();
    auto attached = co_await backend->attach_session(request(std::move(sender)));
    if (!attached) co_return;
    const std::string id = attached->metadata.acp_session_id;
    (void)co_await next_frame(receiver);
    backend::Prompt prompt{.acp_session_id = id, .text = "hello", .reply_to = "r9"};
    // Awaited directly, unlike the silent case above, because the refusal is an answer and ends
    // the call.
    co_await do_prompt(backend->shared(), std::move(prompt));
    std::vector<runtime::events::AcpEventFrame> frames;
    // A missing frame runs into next_frame's guard and leaves the vector short, so the test fails
    // on the count and doesn't hang.
    for (int i = 0; i < 3; ++i)
      if (auto frame = co_await next_frame(receiver)) frames.push_back(std::move(*frame));
    EXPECT_EQ(frames.size(), 3u);
    if (frames.size() == 3) {
      EXPECT_TRUE(std::holds_alternative<kesh::AcpEvent::StatusChange>(*frames[0].event.event));
      const auto* error = std::get_if<kesh::AcpEvent::Error>(&*frames[1].event.event);
      EXPECT_NE(error, nullptr);
      if (error) {
        EXPECT_EQ(error->value.message, "pi prompt failed");
        EXPECT_EQ(error->value.details, "agent error: pi prompt failed: refused: prompt");
      }
      const auto* idle = std::get_if<kesh::AcpEvent::StatusChange>(&*frames[2].event.event);
      EXPECT_NE(idle, nullptr);
      if (idle) {
        EXPECT_EQ(idle->value.new_status, kesh::AgentStatus::AGENT_STATUS_IDLE);
      }
      // The failure frames carry the same reply_to as the opening one, so all three can be matched
      // to the prompt.
      for (const auto& f : frames)
        EXPECT_EQ(f.reply_to, std::optional<std::string>("r9"));
    }
    // If the flag stayed set, the session would also be spared from eviction for good.
    EXPECT_FALSE(backend->shared()->routes.at(id).in_turn);
    host.process->kill();
  });
}

// --- provider authentication requests ---------------------------------------

namespace pi_auth {

// Builds the pool key under which pi_auth_request looks for its host: the fingerprint of an empty
// set of bindings and a domain of its own derived from the worktree's hash. If it differed from
// the backend's key, the request would not reach the fake host put there.
process::PoolKey auth_key(const fs::path& worktree) {
  const std::string dir = canonical_dir(worktree);
  return {.env_fingerprint = quorval::runtime_env::resolved_env::fingerprint_bindings({}),
          .worktree = dir,
          .domain = IsolationDomainKey::workspace("pi-auth:" + process::worktree_hash(fs::path(dir)))};
}

// Waits (with a failure guard) until the host has read a line of that type.
asio::awaitable<std::optional<Json>> read_by(const RigHost& host, std::string_view type) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls up to 400 times at 25 ms, about 10 seconds, and returns the first match or none. The
  // host and the type are borrowed across the waits, so both must outlive the call.
  for (int i = 0; i < 400; ++i) {
    for (const Json& line : host.sent())
      if (line.value("type", "") == type) co_return line;
    timer.expires_after(std::chrono::milliseconds(25));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

}  // namespace pi_auth

TEST_F(PiAttach, AuthRequestsBindTheirLoginAndRefreshTheOtherHosts) {
  run_rig([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Two hosts serve the same worktree: this one under the ordinary key, and the one below under
    // the authentication key, where it runs the requests.
    auto [backend, other] = backend_with_host(ex, false);
    RigHost auth_host = start_rig_host(ex, false, session_dir);
    backend->shared()->pool.insert(pi_auth::auth_key(worktree), auth_host.process);

    // A login start binds the login to the host that runs it: its records
    // count, another host's do not.
    auto& logins = login::registry();
    // No value means that the login was accepted. It has to be registered before the start
    // request, which then binds it to a host.
    EXPECT_EQ(logins.begin("login-1", "anthropic"), std::nullopt);
    Json start = Json::parse(R"({"type":"auth_login_start","loginId":"login-1","providerId":"anthropic"})");
    auto started = co_await backend->pi_auth_request(worktree, std::move(start));
    EXPECT_TRUE(started.has_value());
    const Json prompt = Json::parse(R"({"type":"auth_prompt","loginId":"login-1","promptId":"p1"})");
    // The same record is offered twice and only the client differs, so the sender alone decides
    // whether it counts.
    logins.handle_host_event("auth_prompt", prompt, other.process->client());
    EXPECT_FALSE(logins.poll("login-1", 0)->prompt.has_value()) << "another host cannot speak for the login";
    logins.handle_host_event("auth_prompt", prompt, auth_host.process->client());
    EXPECT_TRUE(logins.poll("login-1", 0)->prompt.has_value());
    // Removes the login by hand, since the registry isn't owned by this test and would keep it.
    logins.unregister("login-1");

    // A logout of one provider makes every other host reload it.
    Json logout = Json::parse(R"({"type":"auth_logout","providerId":"openai"})");
    auto logged_out = co_await backend->pi_auth_request(worktree, std::move(logout));
    EXPECT_TRUE(logged_out.has_value());
    // The refresh is looked for by polling because the logout's answer doesn't show that the other
    // host has read its command yet.
    const std::optional<Json> refresh = co_await pi_auth::read_by(other, "auth_refresh");
    EXPECT_TRUE(refresh.has_value());
    if (refresh) {
      EXPECT_EQ(refresh->value("providerId", ""), "openai");
    }
    // The host that ran the logout is never asked.
    for (const Json& line : auth_host.sent())
      EXPECT_NE(line.value("type", ""), "auth_refresh");

    // A login whose start fails is forgotten.
    EXPECT_EQ(logins.begin("login-2", "google"), std::nullopt);
    // This start lacks the providerId that the first one carried, and the request fails.
    Json bad = Json::parse(R"({"type":"auth_login_start","loginId":"login-2"})");
    auto failed = co_await backend->pi_auth_request(worktree, std::move(bad));
    EXPECT_FALSE(failed.has_value());
    // The login was registered above, so finding nothing here shows that the failed start removed
    // it and the id isn't left pending.
    EXPECT_FALSE(logins.poll("login-2", 0).has_value());
  });
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
