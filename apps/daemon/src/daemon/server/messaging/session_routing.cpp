/*
 * Decides which runtimes receive an inbound session message and whether it starts a turn or waits
 * silently. route_session_message tries live runtimes, then resuming earlier ones, then, if this
 * daemon is mentioned, a cold start. That path and the callback handed out by session_routing meet
 * in route_session_message_to_runtimes, which passes a dedup gate and then queues or prompts for
 * each runtime. The manager lock is taken anew for each step, so handles are looked up again
 * instead of being kept. The stored cursor is written after the silent branch or an accepted
 * prompt, not after a skipped or failed one.
 */
#include "daemon/server/messaging/session_routing.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/runtime_cursor/mentions.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "daemon/server/runtime_lifecycle/resolution.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::messaging {
namespace {

namespace asio = boost::asio;
using runtime_lifecycle::SeatStart;

// Visitor used by seat_start_reason. Each overload returns a literal, so the view stays valid for
// the life of the program. These codes end up in the notice metadata, so changing one changes what
// its readers see.
struct ReasonCode {
  std::string_view operator()(const SeatStart::Started&) const { return "started"; }
  std::string_view operator()(const SeatStart::NoWorkspace&) const { return "no_seat"; }
  std::string_view operator()(const SeatStart::NotOnThisDevice&) const { return "seat_not_on_this_machine"; }
  std::string_view operator()(const SeatStart::Failed&) const { return "start_failed"; }
};

// Used for log fields only: the ids "a" and "b" give "a,b", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids)
    out += (out.empty() ? "" : ",") + id;
  return out;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Fields not set here keep their defaults. Attachment urls are among them, so for a message built
// here message_attachment_urls has to fall back on metadata_json.
quorval::Message catchup_message_to_proto(const backend::records::StoredMessage& message) {
  quorval::Message wire;
  wire.message_id = message.message_id;
  wire.session_id = message.session_id;
  wire.sender_actor_id = message.sender_actor_id;
  wire.content = message.content;
  wire.metadata_json = message.metadata_json;
  wire.created_at = message.created_at;
  return wire;
}

// The envelope's list wins outright; the two sources are never merged. The metadata is consulted
// only when the envelope names nobody.
std::vector<std::string> resolve_mention_actor_ids(const std::vector<std::string>& envelope_mention_actor_ids,
                                                   const quorval::Message& message) {
  if (!envelope_mention_actor_ids.empty()) return envelope_mention_actor_ids;
  return runtime_cursor::parse_mention_actor_ids(message.metadata_json);
}

std::vector<std::string> message_attachment_urls(const quorval::Message& message) {
  if (!message.attachment_urls.empty()) return message.attachment_urls;
  std::vector<std::string> urls;
  // With exceptions turned off, text that does not parse, the empty text included, gives a
  // discarded value. That is not an object, so the next check returns an empty list instead of
  // throwing.
  const nlohmann::json metadata = nlohmann::json::parse(message.metadata_json, nullptr, false);
  if (!metadata.is_object()) return urls;
  auto found = metadata.find("attachment_urls");
  if (found == metadata.end() || !found->is_array()) return urls;
  for (const nlohmann::json& url : *found) {
    // One entry that is not a string voids the whole list: ["a", 5] yields no urls, not just "a".
    if (!url.is_string()) return {};
    urls.push_back(url.get<std::string>());
  }
  return urls;
}

// Takes the first eight Unicode scalars of the id, never cutting one in half. "0123456789" gives
// "01234567", and a shorter id comes back whole.
std::string sender_label(std::string_view sender_actor_id) {
  std::size_t scalars = 0;
  std::size_t end = 0;
  for (; end < sender_actor_id.size(); ++end) {
    const auto byte = static_cast<unsigned char>(sender_actor_id[end]);
    // Continuation bytes belong to the scalar before them.
    if ((byte & 0xC0) == 0x80) continue;
    // Tested after the continuation check, so the trailing bytes of the eighth scalar are still
    // included. Eight two-byte letters followed by "x" stop at end = 16, the start of the ninth
    // scalar.
    if (scalars == 8) break;
    ++scalars;
  }
  return std::string(sender_actor_id.substr(0, end));
}

// The message id ties the notice to the message that was not delivered, and the reason is one of
// the codes from ReasonCode.
std::string undelivered_notice_metadata(std::string_view message_id, std::string_view reason) {
  nlohmann::ordered_json metadata;
  metadata["source"] = "undelivered";
  metadata["messageId"] = std::string(message_id);
  metadata["reason"] = std::string(reason);
  return metadata.dump();
}

std::string_view seat_start_reason(const SeatStart& outcome) {
  return std::visit(ReasonCode{}, outcome.outcome);
}

// The routing callback captures this, so the router must outlive the returned object and any
// coroutine started through it. It enters below route_session_message, so it never resumes or cold
// starts a runtime.
runtime_cursor::SessionRouting SessionRouter::session_routing() {
  return runtime_cursor::SessionRouting{
      .catchup_message_to_proto =
          [](const backend::records::StoredMessage& message) { return catchup_message_to_proto(message); },
      .route_session_message_to_runtimes =
          [this](std::vector<std::string> targets, std::string session_id, quorval::Message message,
                 std::vector<std::string> mentions) {
            return route_session_message_to_runtimes(std::move(targets), std::move(session_id),
                                                     std::move(message), std::move(mentions));
          },
  };
}

// True means that at least one runtime was found, not that a prompt was accepted: a duplicate, a
// silent queueing or a failed prompt also count. The parameters are references held across
// suspensions, so the caller must await the call while its arguments are alive.
asio::awaitable<bool> SessionRouter::deliver_to_live(const std::string& session_id,
                                                     const quorval::Message& message,
                                                     const std::vector<std::string>& mention_actor_ids) {
  std::vector<std::string> targets = co_await deps_.coalesce_session_runtimes(session_id);
  if (targets.empty()) co_return false;
  co_await route_session_message_to_runtimes(std::move(targets), session_id, message, mention_actor_ids);
  co_return true;
}

asio::awaitable<void> SessionRouter::route_session_message(std::string session_id, quorval::Message message,
                                                           std::vector<std::string> mention_actor_ids) {
  const std::string actor_id = deps_.actor_id();
  // The daemon's own messages come back on the session topic; routing them would let an agent
  // answer itself.
  if (message.sender_actor_id == actor_id) co_return;

  if (co_await deliver_to_live(session_id, message, mention_actor_ids)) co_return;

  // A resumed runtime catches up from its stored cursor; routing ends here.
  if (deps_.resume_historical_runtimes && co_await deps_.resume_historical_runtimes(session_id)) co_return;
  // The awaits above gave other work a chance to run, so a runtime may be live by now. Looking
  // again before a cold start avoids starting a second one for the session.
  if (co_await deliver_to_live(session_id, message, mention_actor_ids)) co_return;

  // Only a mention of this daemon justifies starting a runtime from nothing. Other messages go
  // straight to the warning below.
  if (!mention_actor_ids.empty() && contains(mention_actor_ids, actor_id)) {
    const SeatStart outcome = co_await deps_.cold_start_runtime_on_seat(session_id);
    // A started runtime still has to be found by the live lookup. If it is not, control falls
    // through to the warning, as it does after an undelivered notice.
    if (std::holds_alternative<SeatStart::Started>(outcome.outcome)) {
      if (co_await deliver_to_live(session_id, message, mention_actor_ids)) co_return;
    } else {
      co_await post_undelivered_notice(session_id, message, outcome);
    }
  }

  log::warn(kLogTarget, "route_session_message: no runtime for session; dropping message",
            {{"session_id", session_id},
             {"message_id", message.message_id},
             {"sender_actor_id", message.sender_actor_id}});
}

// Null has two causes here, an absent hook or a hook that has no manager yet, and callers treat
// both alike.
collab::SessionManager* SessionRouter::session_manager() const {
  return deps_.session_manager ? deps_.session_manager() : nullptr;
}

asio::awaitable<void> SessionRouter::post_undelivered_notice(const std::string& session_id,
                                                             const quorval::Message& message,
                                                             const SeatStart& outcome) {
  // An outcome without a notice text ends here, before any claim is made for the message.
  std::optional<std::string> text = outcome.undelivered_notice();
  if (!text) co_return;
  collab::SessionManager* sessions = session_manager();
  if (sessions == nullptr) co_return;
  // The prefix gives the notice a key apart from the bare message id, so claiming the notice is
  // not the same as claiming the message. A message without an id cannot be claimed and gets a
  // notice on each call.
  if (!message.message_id.empty() &&
      !sessions->dedup().claim_message(session_id, "undelivered:" + message.message_id))
    co_return;
  const std::string_view reason = seat_start_reason(outcome);
  std::optional<std::string> metadata = undelivered_notice_metadata(message.message_id, reason);
  // The notice is posted as a reply to the undelivered message, so its id is passed as the last
  // argument. The claim was made before this, so a failed post is not repeated for a later copy.
  std::optional<std::string> stored = co_await deps_.post_system_notice(
      session_id, std::move(*text), std::move(metadata), message.message_id);
  log::info(kLogTarget, "route_session_message: mention undelivered; told the session",
            {{"session_id", session_id},
             {"message_id", message.message_id},
             {"reason", std::string(reason)},
             {"persisted", stored ? "persisted " + *stored : std::string("failed")}});
}

asio::awaitable<void> SessionRouter::route_session_message_to_runtimes(
    std::vector<std::string> runtime_ids, std::string session_id, quorval::Message message,
    std::vector<std::string> mention_actor_ids) {
  const std::string actor_id = deps_.actor_id();
  // Repeated from route_session_message because the callback from session_routing comes here
  // directly.
  if (message.sender_actor_id == actor_id) co_return;

  // Claimed before delivery: a prompt that fails is not retried by a later
  // copy of the message.
  if (collab::SessionManager* sessions = session_manager();
      !message.message_id.empty() && sessions != nullptr &&
      !sessions->should_process_message(session_id, message.message_id)) {
    log::debug(kLogTarget, "route_session_message: already processed; skipping (dedup gate)",
               {{"session_id", session_id}, {"message_id", message.message_id}});
    co_return;
  }

  const std::string label = sender_label(message.sender_actor_id);
  const bool addressed = contains(mention_actor_ids, actor_id);
  // Starts out equal to the mention check and can only be lowered by support mode, never raised.
  bool may_start_turn = addressed;
  if (addressed && deps_.support_owner) {
    // No owner value means no restriction. An empty owner bars everyone, and any other value
    // admits just that sender: with owner "s1", a mention sent by "u2" is queued silently.
    if (std::optional<std::string> owner = deps_.support_owner();
        owner && (owner->empty() || *owner != message.sender_actor_id)) {
      log::info(kLogTarget,
                "route_session_message: support mode; only the support account may start a turn, "
                "silent-queued",
                {{"message_id", message.message_id}, {"sender_actor_id", message.sender_actor_id}});
      may_start_turn = false;
    }
  }
  if (mention_actor_ids.empty()) {
    log::warn(kLogTarget, "route_session_message: empty mention_actor_ids; message will be silent-queued",
              {{"message_id", message.message_id}, {"daemon_actor_id", actor_id}});
  } else if (!addressed) {
    log::debug(kLogTarget,
               "route_session_message: mention_actor_ids present but not this daemon; silent-queued",
               {{"message_id", message.message_id},
                {"daemon_actor_id", actor_id},
                {"mention_actor_ids", joined(mention_actor_ids)}});
  }
  // Worked out once, since all runtimes in the loop get the same attachments.
  const std::vector<std::string> attachments = message_attachment_urls(message);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  for (const std::string& runtime_id : runtime_ids) {
    {
      // A runtime can vanish between the lookup of the targets and this point; it is skipped and
      // the rest are still served. The inner scope releases the lock before the steps below take
      // it again.
      auto manager = co_await deps_.runtimes->lock();
      if (!manager || !(*manager)->get_handle(runtime_id)) continue;
    }

    if (!may_start_turn) {
      {
        // The handle is fetched again because the lock was released since the check above. The
        // scope closes before the cursor is stored, so the lock is not held during that await.
        auto manager = co_await deps_.runtimes->lock();
        if (!manager) co_return;
        if (runtime::RuntimeHandle* handle = (*manager)->get_handle(runtime_id))
          handle->pending_silent.push_back(
              runtime::PendingMessage{message.message_id, label, message.content, message.created_at});
      }
      co_await deps_.persist_runtime_cursor(runtime_id, message.message_id);
      continue;
    }

    // Whitespace alone counts as empty, but attachments without text are still worth a prompt. A
    // skipped message leaves the cursor where it was.
    if (text::trim(message.content).empty() && attachments.empty()) {
      log::warn(kLogTarget, "route_session_message: mentioned but empty content; skipping send_prompt",
                {{"runtime_id", runtime_id}, {"message_id", message.message_id}});
      continue;
    }
    log::info(kLogTarget, "route_session_message: @ mention matched; sending prompt",
              {{"runtime_id", runtime_id},
               {"message_id", message.message_id},
               {"mention_actor_ids", joined(mention_actor_ids)}});
    log::info(kLogTarget, "route_session_message: delivering mentioned prompt to runtime",
              {{"runtime_id", runtime_id}, {"message_id", message.message_id}, {"session_id", session_id}});

    // The model is chosen in order: an override carried by the message, then whatever the runtime
    // already has recorded, then the one the backend remembers for this session and actor. The
    // backend is asked only if the first two are missing.
    std::optional<std::string> model = runtime_lifecycle::session_message_model_override(message);
    if (!model) {
      bool recorded = false;
      {
        auto manager = co_await deps_.runtimes->lock();
        if (!manager) co_return;
        // A recorded model needs no action, so model stays empty and the set step below is
        // skipped.
        recorded = (*manager)->agent_state().model(runtime_id).has_value();
      }
      if (!recorded) {
        auto remembered = co_await deps_.backend->fetch_session_model(session_id, actor_id);
        if (remembered) {
          model = std::move(*remembered);
        } else {
          log::warn(kLogTarget, "session model lookup failed; runtime keeps its default",
                    {{"session_id", session_id},
                     {"runtime_id", runtime_id},
                     {"error", remembered.error().message()}});
        }
      }
    }
    if (model) {
      auto manager = co_await deps_.runtimes->lock();
      if (!manager) co_return;
      // The model is recorded only after the runtime accepted it, under the same lock. A refusal
      // is logged and the prompt still goes out with the model the runtime has.
      auto set = co_await (*manager)->send_set_model(runtime_id, *model);
      if (set) {
        (*manager)->set_current_model(executor, runtime_id, *model);
      } else {
        log::warn(kLogTarget, "route_session_message: send_set_model failed",
                  {{"runtime_id", runtime_id},
                   {"message_id", message.message_id},
                   {"model_id", *model},
                   {"err", set.error().message()}});
      }
    }

    // Empty ids are passed on as absent values, so the runtime manager does not receive an empty
    // text as a requester or source.
    std::optional<std::string> requester;
    if (!message.sender_actor_id.empty()) requester = message.sender_actor_id;
    std::optional<std::string> source;
    if (!message.message_id.empty()) source = message.message_id;
    // Declared outside the locked scope so the result outlives the lock. The error given here is
    // just a starting value: the call replaces it, or the coroutine returns first.
    std::expected<std::vector<std::string>, KeshError> sent = std::unexpected(KeshError::agent("no manager"));
    {
      auto manager = co_await deps_.runtimes->lock();
      if (!manager) co_return;
      sent = co_await (*manager)->send_prompt_with_requester(runtime_id, message.content, attachments,
                                                             std::move(requester), std::move(source));
    }
    if (!sent) {
      log::warn(kLogTarget, "send_prompt failed",
                {{"runtime_id", runtime_id}, {"err", sent.error().message()}});
      // One runtime's failure does not stop the others. Its cursor is not moved forward, as that
      // happens only once the prompt was accepted.
      continue;
    }
    log::info(kLogTarget, "route_session_message: send_prompt ok",
              {{"runtime_id", runtime_id},
               {"message_id", message.message_id},
               {"drained_silent", std::to_string(sent->size())}});
    co_await deps_.persist_runtime_cursor(runtime_id, message.message_id);
  }
}

}  // namespace keshd::daemon::server::messaging

#pragma GCC diagnostic pop
