// Session message routing over the real runtime manager (runtimes with their
// own command channels), the real runtime cursor service and coalescing and
// a real session manager (its duplicate filter and its emission over a
// recording publisher), over a scripted cloud; the seat start and the
// notice post are recorded.

#include "daemon/server/messaging/session_routing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/collab/session_manager.hpp"
#include "daemon/runtime_cursor/catchup.hpp"
#include "daemon/server/mqtt_restore/recording_publisher.hpp"
#include "daemon/server/offline_restart/fixture.hpp"
#include "daemon/server/runtime_lifecycle/coalesce.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::messaging {
namespace {

namespace asio = boost::asio;
using backend::records::StoredMessage;
using keshd::testing::drive;
using keshd::testing::spawn;
using runtime_lifecycle::SeatStart;
using World = offline_restart::testing::World<>;

// This id is the router's own actor, the cursor owner and the session manager's identity in all
// the tests here. A mention list must hold this value for a message to count as addressed to the
// daemon.
constexpr std::string_view kDaemon = offline_restart::testing::kAgent;

// The session and the time are fixed; the silent case of the gate test reads 1700000000 back as
// the received time. Model, kind and the message's own attachment list stay at their defaults, so
// a test that needs one sets it on the result.
quorval::Message message(std::string id, std::string sender, std::string content,
                         std::string metadata = "{}") {
  quorval::Message out;
  out.message_id = std::move(id);
  out.session_id = "s1";
  out.sender_actor_id = std::move(sender);
  out.content = std::move(content);
  out.metadata_json = std::move(metadata);
  out.created_at = 1700000000;
  return out;
}

// Public: the table tests build one per case.
class Routing : public ::testing::Test {
 public:
  // With no remembered model, a plain prompt arrives as a single command. A test that wants a
  // SetModel ahead of it scripts another answer or gives the message a model.
  Routing() {
    world_.cloud->succeed("update_session_cursor");
    world_.cloud->answer<std::optional<std::string>>("fetch_session_model", std::nullopt);
  }

  // Built on first use and then kept, so several routes in one test share one router. The
  // callbacks read the fixture's fields when they are called, which lets a test change the support
  // owner, the seat answer or the session manager after construction.
  SessionRouter& router() {
    if (router_) return *router_;
    World* world = &world_;
    router_ = std::make_unique<SessionRouter>(SessionRouterDeps{
        .runtimes = world_.manager,
        .backend = world_.cloud,
        .actor_id = [] { return std::string(kDaemon); },
        .support_owner = [this] { return support_owner_; },
        .persist_runtime_cursor =
            [world](std::string runtime_id, std::string message_id) {
              return persist(world, std::move(runtime_id), std::move(message_id));
            },
        .coalesce_session_runtimes =
            [world](std::string session_id) {
              return runtime_lifecycle::coalesce_session_runtimes(
                  world->manager->async_lock(), world->manager->manager_for_stepwise_locking(),
                  std::move(session_id));
            },
        .resume_historical_runtimes =
            [this](std::string session_id) { return resume(this, std::move(session_id)); },
        .cold_start_runtime_on_seat =
            [this](std::string session_id) { return seat(this, std::move(session_id)); },
        .session_manager = [this] { return sessions_.get(); },
        .post_system_notice =
            [this](std::string session_id, std::string text, std::optional<std::string> metadata,
                   std::string reply_to) { return notice(this, session_id, text, metadata, reply_to); },
    });
    return *router_;
  }

  // The callbacks behind the router are static coroutines that take their strings by value. The
  // parameters then live in the coroutine frame and stay valid after the lambda that started it
  // has returned.
  static asio::awaitable<void> persist(World* world, std::string runtime_id, std::string message_id) {
    runtime_cursor::RuntimeCursorService cursor(world->manager->async_lock(),
                                                world->manager->manager_for_stepwise_locking(), world->cloud,
                                                std::string(kDaemon), runtime_cursor::SessionRouting{});
    co_await cursor.persist_runtime_cursor(std::move(runtime_id), std::move(message_id));
  }
  // Answering true adds no runtime; it only tells the router that a resume took care of the
  // session.
  static asio::awaitable<bool> resume(Routing* self, std::string session_id) {
    self->resumes_.push_back(session_id);
    co_return self->resume_answer_;
  }
  static asio::awaitable<SeatStart> seat(Routing* self, std::string session_id) {
    self->seat_starts_.push_back(session_id);
    // The new runtime takes the session id as its own id, so prompts("s1") reads what the seat's
    // runtime received. Clearing seat_adds_runtime_ gives a start that reports success but leaves
    // the manager without a runtime.
    if (std::holds_alternative<SeatStart::Started>(self->seat_answer_.outcome) && self->seat_adds_runtime_)
      self->receivers_.emplace(session_id, self->world_.add_runtime(session_id, "/w", "ws-1"));
    co_return self->seat_answer_;
  }
  static asio::awaitable<std::optional<std::string>> notice(Routing* self, std::string session_id,
                                                            std::string text,
                                                            std::optional<std::string> metadata,
                                                            std::string reply_to) {
    self->notices_.push_back(session_id + "|" + text + "|" + metadata.value_or("<none>") + "|" + reply_to);
    co_return std::string("notice-1");
  }

  // The fixture keeps the receiving end of the command channel. Erasing the entry from receivers_
  // closes that channel, which is how a failing prompt is produced.
  void add_runtime(const std::string& id) { receivers_.emplace(id, world_.add_runtime(id, "/w", "ws-1")); }

  // Enters at session level: the router looks for the session's runtimes itself and may go on to
  // resume, seat start and notice.
  void route(quorval::Message wire, std::vector<std::string> mentions) {
    drive(world_.io,
          spawn(world_.io, router().route_session_message("s1", std::move(wire), std::move(mentions))));
  }
  // Names the runtimes directly and so passes over the search, the resume and the seat start. The
  // mention gate and the duplicate gate still apply on this path.
  void route_to(std::vector<std::string> targets, quorval::Message wire, std::vector<std::string> mentions) {
    drive(world_.io, spawn(world_.io, router().route_session_message_to_runtimes(
                                          std::move(targets), "s1", std::move(wire), std::move(mentions))));
  }

  // Reading drains the channel, so a second call returns only what arrived since the first. An id
  // without a receiver also gives an empty list, so an empty result does not prove that the
  // runtime exists.
  std::vector<runtime::backend::AcpCommand> commands(const std::string& id) {
    std::vector<runtime::backend::AcpCommand> out;
    auto found = receivers_.find(id);
    if (found == receivers_.end()) return out;
    while (auto command = found->second.try_receive())
      out.push_back(std::move(*command));
    return out;
  }
  // Drains through commands() and drops what is not a prompt, such as SetModel. A test that checks
  // the order of commands must call commands() instead, not afterwards.
  std::vector<runtime::backend::Prompt> prompts(const std::string& id) {
    std::vector<runtime::backend::Prompt> out;
    for (auto& command : commands(id))
      if (auto* prompt = std::get_if<runtime::backend::Prompt>(&command)) out.push_back(std::move(*prompt));
    return out;
  }
  // Gives null when the manager's lock is held elsewhere. The lock is released on return, so read
  // the pointer only while no routing is running, as the tests do after a finished route.
  const runtime::RuntimeHandle* handle(const std::string& id) {
    auto locked = world_.manager->try_lock();
    return locked ? (*locked)->get_handle(id) : nullptr;
  }
  // Calls are recorded as a name followed by its arguments, as in
  // "update_session_cursor:s1;daemon-actor;m1". A bare name therefore counts the calls whatever
  // their arguments, and a longer prefix pins the arguments too.
  std::size_t cloud_calls(std::string_view prefix) {
    std::size_t n = 0;
    for (const std::string& call : world_.cloud->calls())
      if (call.starts_with(prefix)) ++n;
    return n;
  }

  // Declared first and so destroyed last: the receivers, the session manager and the router go
  // before the manager and the io context they were used with.
  World world_;
  std::shared_ptr<mqtt_restore::testing::RecordingPublisher> publisher_ =
      std::make_shared<mqtt_restore::testing::RecordingPublisher>();
  // Reset for a daemon that does not know its team yet.
  std::unique_ptr<collab::SessionManager> sessions_ = std::make_unique<collab::SessionManager>(
      publisher_, "t1", std::string(kDaemon), std::string(kDaemon), "/nonexistent");
  std::map<std::string, runtime::backend::CommandReceiver> receivers_;
  // Unset means no support mode. When set, only messages from that actor can start a turn; an
  // empty string matches none of the senders used here, so their messages become silent context.
  std::optional<std::string> support_owner_;
  bool resume_answer_ = false;
  // The default is a seat that cannot start, so a mention without a runtime ends in a notice
  // unless a test sets another answer.
  SeatStart seat_answer_{SeatStart::NoWorkspace{}};
  bool seat_adds_runtime_ = true;
  std::vector<std::string> resumes_;
  std::vector<std::string> seat_starts_;
  std::vector<std::string> notices_;
  // Declared last so that it is destroyed first, before the fields its callbacks reach through
  // this.
  std::unique_ptr<SessionRouter> router_;
};

// ---- conversions and mention helpers -----------------------------------------

TEST(RoutingConversions, ACaughtUpMessageKeepsItsFieldsAndLeavesTheKindUnspecified) {
  StoredMessage stored;
  stored.message_id = "m1";
  stored.session_id = "s1";
  stored.sender_actor_id = "user-1";
  // A kind is set on purpose to show that the conversion does not carry it over: the expected
  // message below never sets one.
  stored.kind = "agent_reply";
  stored.content = "hello";
  stored.metadata_json = R"({"mention_actor_ids":["a"]})";
  stored.created_at = 42;
  quorval::Message wire = catchup_message_to_proto(stored);
  quorval::Message expected;
  expected.message_id = "m1";
  expected.session_id = "s1";
  expected.sender_actor_id = "user-1";
  expected.content = "hello";
  expected.metadata_json = R"({"mention_actor_ids":["a"]})";
  expected.created_at = 42;
  // Comparing whole messages also catches a field that the conversion fills in without being asked
  // to.
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(static_cast<int>(wire.kind), 0);
}

TEST(RoutingConversions, MentionsAndAttachmentsPreferTheMessagesOwnLists) {
  quorval::Message wire =
      message("m1", "u", "x", R"({"mention_actor_ids":["meta"],"attachment_urls":["a1","a2"]})");
  // The envelope's mentions win over those in the metadata, which count only when the envelope has
  // none. The two lists are not merged.
  EXPECT_EQ(resolve_mention_actor_ids({"env"}, wire), std::vector<std::string>{"env"});
  EXPECT_EQ(resolve_mention_actor_ids({}, wire), std::vector<std::string>{"meta"});
  EXPECT_EQ(message_attachment_urls(wire), (std::vector<std::string>{"a1", "a2"}));
  // Once the message has its own attachment list, the metadata's a1 and a2 are ignored rather than
  // appended.
  wire.attachment_urls = {"own"};
  EXPECT_EQ(message_attachment_urls(wire), std::vector<std::string>{"own"});
  // A single entry that is not a string voids the whole list; the valid "a" is not kept.
  EXPECT_TRUE(message_attachment_urls(message("m", "u", "x", R"({"attachment_urls":["a",1]})")).empty());
  // Metadata that parses as JSON but is an array instead of an object yields no attachments.
  EXPECT_TRUE(message_attachment_urls(message("m", "u", "x", R"(["attachment_urls"])")).empty());
  EXPECT_EQ(sender_label("abcdefghij"), "abcdefgh");
  // The label is cut at eight characters, not eight bytes. These ten characters take three bytes
  // each in UTF-8, so a cut after eight bytes would split the third one; the expected label is 24
  // bytes long.
  EXPECT_EQ(sender_label("汉字汉字汉字汉字汉字"), "汉字汉字汉字汉字");
  EXPECT_EQ(sender_label("short"), "short");
  // The metadata is compared as text, so the order of the keys is part of what this checks.
  EXPECT_EQ(undelivered_notice_metadata("m1", "no_seat"),
            R"({"source":"undelivered","messageId":"m1","reason":"no_seat"})");
}

// ---- delivery to runtimes -------------------------------------------------------

struct GateCase {
  std::string name;
  std::vector<std::string> mentions;
  std::string sender;
  std::optional<std::string> support_owner;
  std::string content;
  std::string metadata;
  // Prompt starts a turn, Silent queues the message as context for a later one, and Skipped does
  // neither and leaves the cursor where it was.
  enum { Prompt, Silent, Skipped } expect;
  std::vector<std::string> attachments;
};

// A turn needs a mention of the daemon and, in support mode, the owner as sender; if either is
// missing the text is kept as silent context. Blank text is passed over unless an attachment gives
// the turn something to work on.
TEST(RoutingGate, MentionGatingDecidesBetweenPromptSilentContextAndSkip) {
  const std::string daemon(kDaemon);
  const std::vector<GateCase> cases = {
      {"mentioned", {daemon}, "user-1", std::nullopt, "hi", "{}", GateCase::Prompt, {}},
      {"no mentions", {}, "user-1", std::nullopt, "hi", "{}", GateCase::Silent, {}},
      {"someone else mentioned", {"user-2"}, "user-1", std::nullopt, "hi", "{}", GateCase::Silent, {}},
      {"support owner writes", {daemon}, "user-1", "user-1", "hi", "{}", GateCase::Prompt, {}},
      {"support mode, another sender", {daemon}, "user-1", "boss", "hi", "{}", GateCase::Silent, {}},
      {"support file unreadable", {daemon}, "user-1", "", "hi", "{}", GateCase::Silent, {}},
      {"mentioned, blank", {daemon}, "user-1", std::nullopt, "  \n", "{}", GateCase::Skipped, {}},
      {"mentioned, blank with attachment",
       {daemon},
       "user-1",
       std::nullopt,
       " ",
       R"({"attachment_urls":["https://f/1"]})",
       GateCase::Prompt,
       {"https://f/1"}},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing is abstract without a TestBody, so the empty override makes it usable as a plain
    // object. Each case needs a fresh one because all of them send m1, which a shared duplicate
    // filter would drop from the second case on.
    struct Fixture : Routing {
      void TestBody() override {}
    } f;
    f.support_owner_ = c.support_owner;
    f.add_runtime("s1");
    f.route_to({"s1"}, message("m1", c.sender, c.content, c.metadata), c.mentions);

    std::vector<runtime::backend::Prompt> sent = f.prompts("s1");
    const runtime::RuntimeHandle* h = f.handle("s1");
    ASSERT_NE(h, nullptr);
    switch (c.expect) {
      case GateCase::Prompt:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].text, c.content);
        EXPECT_EQ(sent[0].attachments, c.attachments);
        EXPECT_EQ(sent[0].requester_actor_id, c.sender);
        EXPECT_EQ(sent[0].reply_to, "m1");
        EXPECT_TRUE(h->pending_silent.empty());
        EXPECT_EQ(h->last_processed_message_id, "m1");
        // The position reaches the cloud as well as the handle, once, with session, actor and
        // message id in that order.
        EXPECT_EQ(f.cloud_calls("update_session_cursor:s1;daemon-actor;m1"), 1u);
        break;
      case GateCase::Silent:
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(h->pending_silent.size(), 1u);
        EXPECT_EQ(h->pending_silent[0].id, "m1");
        EXPECT_EQ(h->pending_silent[0].sender, "user-1");
        EXPECT_EQ(h->pending_silent[0].text, c.content);
        // The received time is the message's created_at, not the moment of delivery.
        EXPECT_EQ(h->pending_silent[0].received_at, 1700000000);
        // Queuing as silent context counts as processing, so the cursor moves even though no turn
        // starts.
        EXPECT_EQ(h->last_processed_message_id, "m1");
        break;
      case GateCase::Skipped:
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(h->pending_silent.empty());
        // A message that is neither prompted nor queued must not move the cursor, neither on the
        // handle nor in the cloud.
        EXPECT_EQ(h->last_processed_message_id, std::nullopt);
        EXPECT_EQ(f.cloud_calls("update_session_cursor"), 0u);
        break;
    }
  }
}

TEST_F(Routing, QueuedSilentContextTravelsWithTheNextMentionedPrompt) {
  add_runtime("s1");
  // Without a mention this goes into the runtime's pending_silent queue. The mention of m2 then
  // empties that queue into its own prompt, so the agent sees both texts in one turn.
  route_to({"s1"}, message("m1", "user-1", "context first"), {});
  route_to({"s1"}, message("m2", "user-2", "now answer"), {std::string(kDaemon)});
  std::vector<runtime::backend::Prompt> sent = prompts("s1");
  ASSERT_EQ(sent.size(), 1u);
  // The texts are searched for rather than compared, because the prompt may set wording of its own
  // around the queued context.
  EXPECT_NE(sent[0].text.find("context first"), std::string::npos);
  EXPECT_NE(sent[0].text.find("now answer"), std::string::npos);
  EXPECT_TRUE(handle("s1")->pending_silent.empty());
  EXPECT_EQ(handle("s1")->last_processed_message_id, "m2");
}

TEST_F(Routing, TheMessagesModelIsTrimmedAndSetBeforeThePromptWithoutAskingTheCloud) {
  add_runtime("s1");
  quorval::Message wire = message("m1", "user-1", "hi");
  wire.model = "  anthropic/claude  ";
  route_to({"s1"}, wire, {std::string(kDaemon)});
  std::vector<runtime::backend::AcpCommand> sent = commands("s1");
  // The switch must be queued ahead of the prompt; in the other order the turn would start on the
  // previous model.
  ASSERT_EQ(sent.size(), 2u);
  const auto* set = std::get_if<runtime::backend::SetModel>(&sent[0]);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->model_id, "anthropic/claude");
  EXPECT_NE(std::get_if<runtime::backend::Prompt>(&sent[1]), nullptr);
  // The message's own model settles the choice, so the session's remembered one is not looked up.
  EXPECT_EQ(cloud_calls("fetch_session_model"), 0u);
}

TEST_F(Routing, WithoutAModelOfItsOwnTheSessionsRememberedModelIsApplied) {
  // Replaces the constructor's empty answer, so this lookup finds a model.
  world_.cloud->answer<std::optional<std::string>>("fetch_session_model", std::string("openai/gpt"));
  add_runtime("s1");
  route_to({"s1"}, message("m1", "user-1", "hi"), {std::string(kDaemon)});
  std::vector<runtime::backend::AcpCommand> sent = commands("s1");
  ASSERT_EQ(sent.size(), 2u);
  const auto* set = std::get_if<runtime::backend::SetModel>(&sent[0]);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->model_id, "openai/gpt");
  // The remembered model is looked up by session and by the daemon's actor id, once for the
  // message.
  EXPECT_EQ(cloud_calls("fetch_session_model:s1;daemon-actor"), 1u);
}

TEST_F(Routing, OwnEchoesAndUnknownRuntimesGetNothing) {
  add_runtime("s1");
  // The sender is the daemon itself, and even a mention of itself does not turn its own message
  // into a turn.
  route_to({"s1"}, message("m1", std::string(kDaemon), "me"), {std::string(kDaemon)});
  EXPECT_TRUE(commands("s1").empty());
  // The unknown id stands first to show that it does not keep the targets after it from being
  // served.
  route_to({"ghost", "s1"}, message("m2", "user-1", "hi"), {std::string(kDaemon)});
  EXPECT_EQ(prompts("s1").size(), 1u);
}

// ---- duplicate gate ---------------------------------------------------------------

TEST(RoutingDedup, AMessageThatArrivesTwiceStartsOneTurn) {
  struct Case {
    std::string name;
    std::string first_id;
    std::string second_id;
    bool second_via_catchup;  // the catch-up's path: straight to the runtimes
    bool session_manager;
    std::size_t prompts;
  };
  // The duplicate filter ignores the case of ids and covers both the live and the catch-up path.
  // An empty id is never taken as a duplicate, since unrelated messages could share it, and
  // without a session manager there is no filter, so both copies are prompted.
  const std::vector<Case> cases = {
      {"broker redelivery", "m1", "m1", false, true, 1},
      {"ids differing in case", "M1", "m1", false, true, 1},
      {"live, then a catch-up", "m1", "m1", true, true, 1},
      {"another message", "m1", "m2", false, true, 2},
      {"no message id", "", "", false, true, 2},
      {"no session manager yet", "m1", "m1", false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : Routing {
      void TestBody() override {}
    } f;
    keshd::testing::LogCapture logs;
    // The router then gets a null session manager from its callback and has to deliver without the
    // duplicate gate.
    if (!c.session_manager) f.sessions_.reset();
    f.add_runtime("s1");
    const std::vector<std::string> mentions{std::string(kDaemon)};
    f.route(message(c.first_id, "user-1", "do it"), mentions);
    if (c.second_via_catchup)
      f.route_to({"s1"}, message(c.second_id, "user-1", "do it"), mentions);
    else
      f.route(message(c.second_id, "user-1", "do it"), mentions);
    EXPECT_EQ(f.prompts("s1").size(), c.prompts);
    // The skip is logged exactly when the second copy is dropped: one prompt goes with one line,
    // two prompts with none.
    EXPECT_EQ(logs.count("route_session_message: already processed; skipping (dedup gate)"),
              c.prompts == 1 ? 1 : 0);
  }
}

TEST_F(Routing, AFailedPromptIsNotRetriedByALaterCopyAndKeepsTheCursor) {
  keshd::testing::LogCapture logs;
  add_runtime("s1");
  receivers_.erase("s1");  // the runtime's command channel is gone: the prompt fails
  route(message("m1", "user-1", "do it"), {std::string(kDaemon)});
  // Makes sure the prompt was really attempted and failed; otherwise the empty result below could
  // have another cause.
  ASSERT_EQ(logs.count("send_prompt failed"), 1);
  // A catch-up of another runtime of the session brings the same message.
  add_runtime("s1-other");
  // The message was claimed for the session before its prompt failed, and the claim is neither
  // undone nor kept per runtime. A second runtime of the session is therefore refused the same
  // message.
  route_to({"s1-other"}, message("m1", "user-1", "do it"), {std::string(kDaemon)});
  EXPECT_TRUE(prompts("s1-other").empty());
  // Only the claim survives the failure. The cursor stays unset, so the message is not recorded as
  // processed by this runtime.
  EXPECT_EQ(handle("s1")->last_processed_message_id, std::nullopt);
}

// A cron turn publishes the user's prompt into the session and claims it;
// the broker then hands the daemon that same message back.
TEST(RoutingDedup, TheEchoOfAPromptTheDaemonPublishedIsNotPromptedAgain) {
  // The unclaimed run is the control: the same echo does start a turn there, so it is the claim
  // alone that holds it back in the other run.
  for (const bool claim_own : {true, false}) {
    SCOPED_TRACE(claim_own ? "claimed" : "not claimed");
    struct Fixture : Routing {
      void TestBody() override {}
    } f;
    f.add_runtime("s1");
    // The sender is not the daemon, so the check for the daemon's own messages cannot be what
    // stops the echo. The metadata mentions the daemon, so the mention gate would let it through.
    collab::EmittedMessage prompt{
        .session_id = "s1",
        .sender_actor_id = "admin-1",
        .kind = quorval::MessageKind::TEXT,
        .content = "write the weekly report",
        .metadata_json = R"({"mention_actor_ids":[")" + std::string(kDaemon) + R"("]})",
    };
    // The emission goes through the same session manager that the router asks about duplicates,
    // which is why a claim made here is seen when the message is routed.
    drive(f.world_.io,
          spawn(f.world_.io, f.sessions_->emit_session_message(
                                 std::move(prompt),
                                 collab::EmitFlags{.claim_own = claim_own, .store_locally = true}, nullptr)));

    // Takes the bytes that were really published and unwraps both envelopes, so the routed message
    // has been through the wire format. The lookup throws if nothing was published on the topic.
    auto live = quorval::LiveEventEnvelope::decode(f.publisher_->payloads.at("kesh/t1/session/s1/live"));
    ASSERT_TRUE(live);
    auto body = quorval::SessionMessageEnvelope::decode(live->body);
    ASSERT_TRUE(body && body->message);
    f.route(*body->message, resolve_mention_actor_ids(body->mention_actor_ids, *body->message));
    EXPECT_EQ(f.prompts("s1").size(), claim_own ? 0u : 1u);
  }
}

// ---- session routing ------------------------------------------------------------

TEST_F(Routing, ALiveRuntimeGetsTheMessageAndNoSeatIsConsulted) {
  add_runtime("s1");
  route(message("m1", "user-1", "hello"), {std::string(kDaemon)});
  EXPECT_EQ(prompts("s1").size(), 1u);
  // The router tries a live runtime, then a resume, then the seat, and a notice comes last.
  // Success at the first step must leave the later ones untouched.
  EXPECT_TRUE(resumes_.empty());
  EXPECT_TRUE(seat_starts_.empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(Routing, AMentionWithoutARuntimeStartsOneOnTheSeatAndDeliversToIt) {
  // The seat hook registers runtime s1 during the route, so the router has to look up the
  // session's runtimes again after the start to deliver the message.
  seat_answer_ = SeatStart{SeatStart::Started{}};
  route(message("m1", "user-1", "wake up"), {std::string(kDaemon)});
  EXPECT_EQ(seat_starts_, std::vector<std::string>{"s1"});
  std::vector<runtime::backend::Prompt> sent = prompts("s1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "wake up");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(Routing, AStartedSeatThatStillHasNoRuntimeDropsWithoutANotice) {
  keshd::testing::LogCapture logs;
  seat_answer_ = SeatStart{SeatStart::Started{}};
  // The start reports success, so there is no failure to tell the session about; the second lookup
  // finds nothing and the message is dropped with a log line only.
  seat_adds_runtime_ = false;
  route(message("m1", "user-1", "wake up"), {std::string(kDaemon)});
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(logs.count("route_session_message: no runtime for session; dropping message"), 1);
}

// A resume that answers true is final: no runtime exists here, yet the router neither consults the
// seat nor posts a notice.
TEST_F(Routing, AResumedRuntimeEndsTheRoutingBeforeTheSeat) {
  resume_answer_ = true;
  route(message("m1", "user-1", "hello"), {std::string(kDaemon)});
  EXPECT_EQ(resumes_, std::vector<std::string>{"s1"});
  EXPECT_TRUE(seat_starts_.empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(Routing, WithoutAMentionOfTheDaemonNothingIsStartedOrTold) {
  keshd::testing::LogCapture logs;
  // Both kinds of unaddressed message are tried, one that mentions somebody else and one that
  // mentions nobody. Each is dropped with a log line, hence the count of two.
  route(message("m1", "user-1", "hello"), {"user-2"});
  route(message("m2", "user-1", "hello"), {});
  EXPECT_TRUE(seat_starts_.empty());
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(logs.count("route_session_message: no runtime for session; dropping message"), 2);
}

TEST(RoutingNotice, AnUndeliveredMentionIsToldToTheSessionOncePerMessage) {
  struct Case {
    SeatStart outcome;
    std::string reason;
  };
  // Each seat outcome that leaves the message undelivered has its own reason code, which goes into
  // the notice's metadata.
  const std::vector<Case> cases = {
      {SeatStart{SeatStart::NoWorkspace{}}, "no_seat"},
      {SeatStart{SeatStart::NotOnThisDevice{}}, "seat_not_on_this_machine"},
      {SeatStart{SeatStart::Failed{"boom"}}, "start_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    struct Fixture : Routing {
      void TestBody() override {}
    } f;
    keshd::testing::LogCapture logs;
    f.seat_answer_ = c.outcome;
    f.route(message("m1", "user-1", "hello"), {std::string(kDaemon)});
    f.route(message("m1", "user-1", "hello"), {std::string(kDaemon)});
    // The second copy tries the seat again, since a start may succeed later; only the notice is
    // limited to one per message.
    EXPECT_EQ(f.seat_starts_.size(), 2u);
    ASSERT_EQ(f.notices_.size(), 1u);
    // The parts follow the order in which the hook joins them, and the final m1 makes the notice a
    // reply to the undelivered message.
    const std::string expected = "s1|" + *c.outcome.undelivered_notice() +
                                 R"(|{"source":"undelivered","messageId":"m1","reason":")" + c.reason +
                                 R"("}|m1)";
    EXPECT_EQ(f.notices_[0], expected);
    EXPECT_EQ(logs.count("route_session_message: mention undelivered; told the session"), 1);
    EXPECT_EQ(logs.count("route_session_message: no runtime for session; dropping message"), 2);
    // Another message is told again.
    f.route(message("m2", "user-1", "hello"), {std::string(kDaemon)});
    EXPECT_EQ(f.notices_.size(), 2u);
    // The claim lives in the session manager's filter, apart from the message's own key.
    EXPECT_FALSE(f.sessions_->dedup().claim_message("s1", "undelivered:m1"));
    // The message's own key is still free, so a copy that arrives once a runtime exists can be
    // delivered and start its turn.
    EXPECT_TRUE(f.sessions_->should_process_message("s1", "m1"));
  }
}

}  // namespace
}  // namespace keshd::daemon::server::messaging

#pragma GCC diagnostic pop
