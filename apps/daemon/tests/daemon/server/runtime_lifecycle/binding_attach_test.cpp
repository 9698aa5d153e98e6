// Binding attach and the gateway cold attach over the real runtime manager
// (scripted agent backend, in-memory cloud) and a real runtimes.toml.

#include "daemon/server/runtime_lifecycle/binding_attach.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channels/agent_handle/handle.hpp"
#include "daemon/server/main_loop/loop.hpp"
#include "fakes/log_capture.hpp"
#include "runtime/ops_fixture.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

namespace fs = std::filesystem;
using config::session_store::SessionBinding;
using config::session_store::SessionStore;
using kesh::AgentType;
using runtime::ExecutionContext;
using runtime::IsolationDomainKey;
using runtime::testing_ops::attached_as;

// Bindings keep the agent type as a plain integer, hence the cast.
constexpr std::int32_t kPi = static_cast<std::int32_t>(AgentType::AGENT_TYPE_PI);

// Puts a BindingAttach on top of the runtime fixture. Its callbacks log into calls_, and the flags
// below steer them, so a test can check which steps ran, in which order, and what happens when one
// fails.
class BindingAttachTest : public runtime::testing_ops::RuntimeOps {
 protected:
  // "ws-a" is the only workspace that resolves; any other id takes the "workspace not found" path
  // unless a test adds it.
  BindingAttachTest() {
    fs::create_directories(workspace_dir_);
    roots_["ws-a"] = workspace_dir_;
  }

  // The lambdas capture the fixture and read its flags when they are called, so a test may change
  // a flag even after the attacher has been built.
  BindingAttachNeighbours neighbours() {
    BindingAttachNeighbours n;
    n.resolve_workspace =
        [this](std::string id) -> boost::asio::awaitable<std::expected<fs::path, std::string>> {
      // Logged before the optional yield and before the lookup, so failed resolves appear in
      // calls_ as well.
      calls_.push_back("resolve:" + id);
      // Lets a concurrent attach run up to here too.
      if (yield_in_resolve_)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      auto it = roots_.find(id);
      if (it == roots_.end()) co_return std::unexpected(std::string("workspace not found"));
      co_return it->second;
    };
    n.assemble_stored_execution_context =
        [this](std::string id,
               fs::path path) -> boost::asio::awaitable<std::expected<ExecutionContext, std::string>> {
      calls_.push_back("assemble:" + id);
      // Checked after logging, so the attempt stays visible even when the assembly is made to
      // fail.
      if (assemble_error_) co_return std::unexpected(*assemble_error_);
      ExecutionContext context;
      context.worktree = path;
      context.isolation = IsolationDomainKey::workspace(id);
      // Stands for a context whose own default is full access; whether it applies depends on the
      // mode stored for the session.
      context.spawn_env.full_access_default = context_full_access_default_;
      co_return context;
    };
    // Fixed answers: no test here deals with a main session worktree or a session bound to a
    // gateway.
    n.is_main_session_worktree = [](const fs::path&) { return false; };
    n.session_has_gateway_binding = [](std::string) -> boost::asio::awaitable<bool> { co_return false; };
    n.publish_runtime_state_by_id = [this](std::string id) -> boost::asio::awaitable<void> {
      calls_.push_back("publish:" + id);
      co_return;
    };
    n.catchup_runtime = [this](std::string id) -> boost::asio::awaitable<bool> {
      calls_.push_back("catchup:" + id);
      co_return true;
    };
    return n;
  }

  // Keep the result in a local variable: the attach coroutines are its member functions and need
  // the object until they have finished. Attachers built in one test share lock_ and store_.
  BindingAttach attach() { return BindingAttach(lock_, manager(), store_, memory_, cloud_, neighbours()); }

  // An empty acp is allowed and makes a binding that exists but has nothing to resume.
  void bind(const std::string& session, const std::string& workspace, const std::string& acp) {
    store_.upsert(SessionBinding::make(session, workspace, kPi, acp));
  }

  // Names "ws-a" and no model or permission mode; tests that need others change the returned
  // struct.
  AttachRequest request(const std::string& session, bool strict = false) {
    return AttachRequest{.session_id = session,
                         .workspace_id = "ws-a",
                         .agent_type = kPi,
                         .log_label = "runtime_start",
                         .strict_resume = strict};
  }

  // Reads the file rather than store_, so it shows what was saved. The load must succeed even if
  // nothing has been written, which the failed resume test relies on.
  SessionStore stored() {
    auto loaded = SessionStore::load(store_path_);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : SessionStore{};
  }

  fs::path workspace_dir_ = home_.home() / "w";
  fs::path store_path_ = home_.home() / "runtimes.toml";
  core::sync::AsyncLock lock_;
  SessionStore store_;
  // Built from store_ and store_path_, so it has to be declared after both.
  PermissionModeMemory memory_{store_, store_path_};
  std::map<std::string, fs::path> roots_;
  std::optional<std::string> assemble_error_;
  bool context_full_access_default_ = false;
  // Makes resolve suspend once, which allows two attaches to interleave.
  bool yield_in_resolve_ = false;
  std::vector<std::string> calls_;
};

TEST_F(BindingAttachTest, ALiveRuntimeIsReturnedAtOnceWithoutAnyCallOrLog) {
  started("s1");
  // Drops whatever bringing up the runtime sent to the cloud, so the later check covers the attach
  // alone.
  cloud_->clear_calls();
  // A resumable binding is present on purpose: the absence of calls is then due to the live
  // runtime and not to a lack of anything to resume.
  bind("s1", "ws-a", "pi:/sessions/stored.jsonl");
  testing::LogCapture log;
  BindingAttach attacher = attach();
  AttachResult result = finish(attacher.attach_collab_from_binding(request("s1")));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "s1");
  EXPECT_TRUE(cloud_->calls().empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(BindingAttachTest, WithoutAUsableBindingNothingIsAttached) {
  struct Case {
    std::string name;
    std::optional<std::string> acp;  // none: no binding at all
    std::string workspace;
  };
  const std::vector<Case> cases = {
      {"no binding", std::nullopt, "ws-a"},
      {"empty backend session", "", "ws-a"},
      {"binding of another workspace", "pi:/sessions/x.jsonl", "ws-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the binding of the previous case, which would otherwise still match in this one.
    store_ = SessionStore{};
    if (c.acp) bind("s1", c.workspace, *c.acp);
    BindingAttach attacher = attach();
    // Strict is set to show that having nothing to resume is no error even then: the result is a
    // success holding no runtime id.
    AttachResult result = finish(attacher.attach_collab_from_binding(request("s1", /*strict=*/true)));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_TRUE(fake_->attach_requests.empty());
  }
}

TEST_F(BindingAttachTest, AResumeRestoresCursorBindingModelStateAndCatchUp) {
  bind("s1", "ws-a", "pi:/sessions/stored.jsonl");
  runtime::backend::AcpStartupMetadata resumed = attached_as("s1");
  // Differs from the stored id so that the test can tell whether the binding was updated after the
  // resume.
  resumed.acp_session_id = "pi:/sessions/resumed.jsonl";
  fake_->attach_answers.push_back(resumed);
  // The cursor must end up in the handle as its last processed message.
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::string("msg-7"));
  testing::LogCapture log;

  AttachRequest req = request("s1");
  req.model = "openai/gpt-5";
  req.permission_mode = "full_access";
  req.remember_permission = true;
  BindingAttach attacher = attach();
  AttachResult result = finish(attacher.attach_collab_from_binding(req));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "s1");

  ASSERT_EQ(fake_->attach_requests.size(), 1u);
  // The resume asks for the stored session; the resumed id is known only from the answer.
  EXPECT_EQ(fake_->attach_requests[0].resume_acp_session_id, "pi:/sessions/stored.jsonl");
  EXPECT_TRUE(fake_->attach_requests[0].full_access);
  bool model_sent = false;
  // Drains the whole command queue, since the model change need not come first. If several
  // SetModel commands arrive, the last one decides the flag.
  while (auto command = loop().try_receive()) {
    if (auto* set = std::get_if<runtime::backend::SetModel>(&*command))
      model_sent = set->model_id == "openai/gpt-5";
  }
  EXPECT_TRUE(model_sent);
  const runtime::RuntimeHandle* handle = manager().get_handle("s1");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->last_processed_message_id, "msg-7");
  // The binding now names the session the host actually resumed, on disk too.
  SessionStore on_disk = stored();
  ASSERT_EQ(on_disk.bindings().size(), 1u);
  EXPECT_EQ(on_disk.bindings()[0].acp_session_id, "pi:/sessions/resumed.jsonl");
  // Saved because the request sets remember_permission along with the mode.
  EXPECT_EQ(on_disk.permission_mode("s1"), "full_access");
  // The order counts: workspace and context come before the resume, and the state is published
  // before the catch-up begins.
  EXPECT_EQ(calls_, (std::vector<std::string>{"resolve:ws-a", "assemble:ws-a", "publish:s1", "catchup:s1"}));
  EXPECT_EQ(log.count("info attach_collab_from_binding: resuming stored backend session session_id=s1 "
                      "workspace_id=ws-a backend_session_id=pi:/sessions/stored.jsonl permission=full_access "
                      "log_label=runtime_start"),
            1)
      << log.text();
}

TEST_F(BindingAttachTest, TwoConcurrentAttachesOfOneSessionResumeItOnce) {
  bind("s1", "ws-a", "pi:/sessions/stored.jsonl");
  // Two answers are scripted although one should be used. A second resume would then succeed and
  // show in the request count, instead of failing for want of an answer.
  fake_->attach_answers.push_back(attached_as("s1"));
  fake_->attach_answers.push_back(attached_as("s1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  // Without the yield the first attach could pass this point before the second even starts; with
  // it both can get past the early check for a live runtime, so a later check has to catch the
  // duplicate.
  yield_in_resolve_ = true;
  BindingAttach attacher = attach();
  // Both are spawned before the loop is run, so neither has finished when the other begins.
  auto first = keshd::testing::spawn(io_, attacher.attach_collab_from_binding(request("s1")));
  auto second = keshd::testing::spawn(io_, attacher.attach_collab_from_binding(request("s1")));
  settle();
  ASSERT_TRUE(first->done() && second->done());
  // Checks that both attaches succeeded before their runtime ids are read.
  ASSERT_TRUE(first->value() && second->value());
  EXPECT_EQ(*first->value(), "s1");
  EXPECT_EQ(*second->value(), "s1");
  EXPECT_EQ(fake_->attach_requests.size(), 1u) << "the later attach finds the runtime instead of resuming";
}

TEST_F(BindingAttachTest, AFailedResumeIsAnErrorOnlyWhenStrict) {
  bind("s1", "ws-a", "pi:/sessions/stored.jsonl");
  // Both rounds use the same binding, which works because a failed resume leaves it in store_ and
  // leaves no runtime behind.
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    testing::LogCapture log;
    // No attach answer: the scripted backend refuses the resume.
    BindingAttach attacher = attach();
    AttachResult result = finish(attacher.attach_collab_from_binding(request("s1", strict)));
    // A half-made runtime must not stay registered, or the next attach would take it for a live
    // one.
    EXPECT_EQ(manager().get_handle("s1"), nullptr);
    if (strict) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, "BACKEND_SESSION_NOT_RESUMABLE");
      EXPECT_EQ(result.error().phase, "binding_resume");
      EXPECT_TRUE(
          result.error().message.starts_with("backend session pi:/sessions/stored.jsonl not resumable: "))
          << result.error().message;
    } else {
      // Lenient mode turns the failure into "nothing attached" plus a warning, so the caller can
      // go on to a fresh start.
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, std::nullopt);
      EXPECT_EQ(log.count("attach_collab_from_binding: resume failed: "), 1) << log.text();
    }
  }
  EXPECT_EQ(stored().bindings().size(), 0u) << "nothing is saved after a failed resume";
}

TEST_F(BindingAttachTest, PreparationFailuresAttachNothingWithTheirWarning) {
  bind("s1", "ws-a", "pi:/sessions/stored.jsonl");
  // One session may be bound in several workspaces; this binding lets the attach reach the resolve
  // step, which then fails because "ws-gone" has no root.
  bind("s1", "ws-gone", "pi:/sessions/stored.jsonl");
  {
    testing::LogCapture log;
    // Strict again: it covers a refused resume only, so failures in the preparation still give an
    // empty success.
    AttachRequest req = request("s1", true);
    req.workspace_id = "ws-gone";
    BindingAttach attacher = attach();
    AttachResult result = finish(attacher.attach_collab_from_binding(req));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(log.count("attach_collab_from_binding: workspace resolve failed session_id=s1 "
                        "workspace_id=ws-gone log_label=runtime_start"),
              1)
        << log.text();
  }
  {
    testing::LogCapture log;
    // The request names "ws-a", which resolves, so the attach now gets as far as the assembly.
    assemble_error_ = "no such workspace";
    BindingAttach attacher = attach();
    AttachResult result = finish(attacher.attach_collab_from_binding(request("s1", true)));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(log.count("attach_collab_from_binding: assemble execution context failed session_id=s1 "
                        "workspace_id=ws-a error=\"no such workspace\" log_label=runtime_start"),
              1)
        << log.text();
  }
  EXPECT_TRUE(fake_->attach_requests.empty());
}

TEST_F(BindingAttachTest, AGatewayContextResumesUnderFullAccessUnlessAModeIsStored) {
  bind("s1", "ws-a", "pi:/sessions/stored.jsonl");
  bind("s2", "ws-a", "pi:/sessions/stored2.jsonl");
  // An explicitly stored mode outranks the default of the context, even where it grants less.
  store_.set_permission_mode("s2", "default");
  context_full_access_default_ = true;
  for (const std::string session : {"s1", "s2"}) {
    // Each round needs its own scripted answer, one for each session resumed.
    fake_->attach_answers.push_back(attached_as(session));
    cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
    BindingAttach attacher = attach();
    AttachResult result = finish(attacher.attach_collab_from_binding(request(session)));
    ASSERT_TRUE(result && *result) << session;
  }
  ASSERT_EQ(fake_->attach_requests.size(), 2u);
  // Requests are in loop order: [0] is "s1", which has no stored mode and takes the context's full
  // access; [1] is "s2", held back by its stored "default".
  EXPECT_TRUE(fake_->attach_requests[0].full_access);
  EXPECT_FALSE(fake_->attach_requests[1].full_access);
}

TEST_F(BindingAttachTest, AColdAttachAnswersTheResumedAcpSession) {
  bind("s1", "ws-a", "pi:/sessions/stored.jsonl");
  fake_->attach_answers.push_back(attached_as("s1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  // The sending half travels inside the request and the test keeps the receiving half, as a
  // waiting gateway would.
  auto [reply, answer] = core::sync::oneshot<std::optional<std::string>>();
  BindingAttach attacher = attach();
  finish(attacher.serve_cold_attach(cold_attach::Resume{"s1", "ws-a", std::move(reply)}));
  auto got = answer.try_receive();
  // The outer layers tell whether an answer arrived; the innermost optional is the answer itself.
  // A reply of "none" therefore passes this kind of check and holds nullopt inside.
  ASSERT_TRUE(got && *got);
  // The id the backend reported on resuming, not the "stored.jsonl" of the binding.
  EXPECT_EQ(**got, "pi:/sessions/s1.jsonl");

  // Nothing bound: the gateway is told none and starts fresh.
  auto [reply2, answer2] = core::sync::oneshot<std::optional<std::string>>();
  finish(attacher.serve_cold_attach(cold_attach::Resume{"s9", "ws-a", std::move(reply2)}));
  auto none = answer2.try_receive();
  ASSERT_TRUE(none && *none);
  EXPECT_EQ(**none, std::nullopt);

  // A gateway that stopped waiting: the answer is dropped without harm.
  auto [reply3, answer3] = core::sync::oneshot<std::optional<std::string>>();
  { auto gone = std::move(answer3); }
  finish(attacher.serve_cold_attach(cold_attach::Resume{"s1", "ws-a", std::move(reply3)}));
}

TEST_F(BindingAttachTest, AColdAttachBindingRecordIsStoredUnderTheManagersAgentType) {
  BindingAttach attacher = attach();
  // The record names session, workspace and backend session but no agent type, so that part of the
  // binding has to be supplied by the attacher.
  finish(attacher.serve_cold_attach(cold_attach::Record{"s1", "gateway:discord", "pi:/sessions/g.jsonl"}));
  SessionStore on_disk = stored();
  ASSERT_EQ(on_disk.bindings().size(), 1u);
  EXPECT_EQ(on_disk.bindings()[0],
            SessionBinding::make("s1", "gateway:discord", kPi, "pi:/sessions/g.jsonl"));
}

// The gateways' agent handle against the main loop as the server wires it.
TEST_F(BindingAttachTest, TheAgentHandlesColdAttachesAreServedByTheMainLoop) {
  bind("s1", "ws-a", "pi:/sessions/stored.jsonl");
  fake_->attach_answers.push_back(attached_as("s1"));
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  BindingAttach attacher = attach();
  // Cold attaches and the stop signal have separate queues, each of which becomes one source of
  // the loop.
  auto [attach_tx, attach_rx] = core::sync::channel<ColdAttach>(kColdAttachCapacity);
  auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
  // The handler copies this plain pointer and owns nothing, so attacher has to outlive the loop.
  BindingAttach* served_by = &attacher;
  std::vector<std::unique_ptr<main_loop::LoopSource>> sources;
  sources.push_back(std::make_unique<main_loop::QueueSource<ColdAttach>>(
      std::move(attach_rx), [served_by](ColdAttach request) -> boost::asio::awaitable<main_loop::Next> {
        // The handler finishes only after the request has been served, reply included; only then
        // does it tell the loop to proceed.
        co_await served_by->serve_cold_attach(std::move(request));
        co_return main_loop::Next::proceed();
      }));
  sources.push_back(std::make_unique<main_loop::QueueSource<std::monostate>>(
      std::move(stop_rx), [](std::monostate) -> boost::asio::awaitable<main_loop::Next> {
        co_return main_loop::Next::end(main_loop::StopReason::ShutdownCommand);
      }));
  // The loop is started but not waited for; it makes progress whenever the calls below run the
  // io_context.
  auto loop = drive(main_loop::run_main_loop(std::move(sources)));
  // Takes the sending half, so from here on cold attaches can enter the queue only through this
  // handle.
  const channels::agent_handle::KeshdAgentHandle handle(std::move(attach_tx));

  EXPECT_EQ(finish(handle.resume_through_run_loop("s1", "ws-a")), "pi:/sessions/s1.jsonl");
  // Nothing bound: none, and the chat starts fresh.
  EXPECT_EQ(finish(handle.resume_through_run_loop("s9", "ws-a")), std::nullopt);
  finish(handle.record_fresh_session("s2", "gateway:discord", "pi:/sessions/g.jsonl"));
  settle();  // the loop stores the record before it is told to stop

  // Ends the loop through its own stop source, so the reason checked below comes from that handler
  // and not from a closed queue.
  ASSERT_TRUE(stop_tx.try_send(std::monostate{}));
  settle();
  ASSERT_TRUE(loop->done());
  EXPECT_EQ(loop->value(), main_loop::StopReason::ShutdownCommand);
  const SessionStore on_disk = stored();
  // Looked up under the Pi type although the handle was given none, just as for a record served
  // directly.
  const SessionBinding* recorded = on_disk.lookup("s2", "gateway:discord", kPi);
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->acp_session_id, "pi:/sessions/g.jsonl");
}

TEST_F(BindingAttachTest, TheColdAttachWorkspaceIsTheOneMatchingBinding) {
  const std::int32_t codex = static_cast<std::int32_t>(AgentType::AGENT_TYPE_CODEX);
  // "one" has a single binding for each agent type, while "two" has two for the same type, so only
  // "two" can be ambiguous.
  store_.upsert(SessionBinding::make("one", "ws-1", kPi, "a"));
  store_.upsert(SessionBinding::make("one", "ws-2", codex, "b"));
  store_.upsert(SessionBinding::make("two", "ws-1", kPi, "a"));
  store_.upsert(SessionBinding::make("two", "ws-2", kPi, "b"));
  BindingAttach attacher = attach();
  testing::LogCapture log;
  // A workspace named by the caller is returned as it is, without a matching binding and without
  // regard to the ambiguity.
  EXPECT_EQ(attacher.resolve_binding_workspace_for_cold_attach("two", kPi, std::string("ws-x")), "ws-x");
  // An empty string counts as no workspace given; of the two bindings of "one", only "ws-1" has
  // this agent type.
  EXPECT_EQ(attacher.resolve_binding_workspace_for_cold_attach("one", kPi, std::string("")), "ws-1");
  EXPECT_EQ(attacher.resolve_binding_workspace_for_cold_attach("one", codex, std::nullopt), "ws-2");
  EXPECT_EQ(attacher.resolve_binding_workspace_for_cold_attach("none", kPi, std::nullopt), std::nullopt);
  // Up to here nothing is logged: having no binding at all is an ordinary case and gives no
  // warning.
  EXPECT_EQ(log.text(), "");
  // Two bindings match and nothing ranks one above the other, so none is picked; the warning
  // carries the number of matches, here 2.
  EXPECT_EQ(attacher.resolve_binding_workspace_for_cold_attach("two", kPi, std::nullopt), std::nullopt);
  EXPECT_EQ(
      log.count("warning cold attach: ambiguous bindings for session; skipping auto-resume session_id=two "
                "count=2"),
      1)
      << log.text();
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle
