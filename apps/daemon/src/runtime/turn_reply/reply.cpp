/*
 * Builds the answer of an awaited turn and decides what an agent error does to it. absorb_emitted
 * moves finished replies into the parts and empties the tail, and compose_reply joins the two for
 * the completed, timed-out and failed cases alike. No state is kept here: the caller owns parts
 * and tail and passes them to each call.
 */
#include "runtime/turn_reply/reply.hpp"

#include "core/text.hpp"
#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "runtime/turn_aggregator/aggregator.hpp"
#include "runtime/turn_aggregator/error_class.hpp"
#include "runtime/turn_aggregator/notices.hpp"

namespace keshd::runtime::turn_reply {
namespace {

using turn_aggregator::MessageKind;
using turn_aggregator::TurnAggregator;

std::string error_text(const kesh::AcpError& error) {
  return error.details.empty() ? error.message : error.details;
}

}  // namespace

std::string compose_reply(const std::vector<std::string>& parts, std::string_view tail) {
  std::string joined;
  // A flag rather than a test for empty `joined`, so an empty first part still gets its separator.
  // Parts "A" and "B" with tail "C" give "A\n\nB\n\nC"; a tail of spaces adds nothing, not even a
  // separator.
  bool first = true;
  auto append = [&](std::string_view piece) {
    if (!first) joined += "\n\n";
    joined += piece;
    first = false;
  };
  for (const std::string& part : parts)
    append(part);
  if (!text::is_blank(tail)) append(tail);
  return joined;
}

bool absorb_emitted(std::vector<EmittedMessage> messages, std::vector<std::string>& parts,
                    std::string& tail) {
  bool saw_reply = false;
  for (EmittedMessage& message : messages) {
    if (message.kind != MessageKind::AgentReply) continue;
    saw_reply = true;
    if (!message.content.empty() && !TurnAggregator::is_agent_facing_status_notice(message.content))
      parts.push_back(std::move(message.content));
    // Runs for skipped replies too: when an idle-timeout notice arrives, no part is added and the
    // text streamed before it is dropped.
    tail.clear();
  }
  return saw_reply;
}

EmittedMessage final_agent_reply_emitted(const std::vector<std::string>& parts, std::string_view tail,
                                         const std::vector<EmittedMessage>& last) {
  const EmittedMessage* model = nullptr;
  // Both passes go backwards and stop at the latest match, and the second does nothing once the
  // first has found one. A message that passes cloud_persistent therefore outranks a later agent
  // reply that does not.
  for (auto it = last.rbegin(); it != last.rend() && !model; ++it)
    if (TurnAggregator::cloud_persistent(*it)) model = &*it;
  for (auto it = last.rbegin(); it != last.rend() && !model; ++it)
    if (it->kind == MessageKind::AgentReply) model = &*it;

  EmittedMessage reply;
  reply.content = compose_reply(parts, tail);
  if (model) {
    reply.metadata = model->metadata;
    reply.turn_id = model->turn_id;
    reply.attachments = model->attachments;
    reply.attachment_urls = model->attachment_urls;
  }
  reply.kind = MessageKind::AgentReply;
  reply.cloud_persist = true;
  return reply;
}

std::expected<EmittedMessage, std::string> salvage_timeout_emitted(const std::vector<std::string>& parts,
                                                                   std::string_view tail) {
  std::string text = compose_reply(parts, tail);
  // Tests the composed text, since a part can itself be blank: parts holding just " " with an
  // empty tail count as nothing to show.
  if (text::is_blank(text)) return std::unexpected(std::string(kTurnTimedOut));
  EmittedMessage reply;
  reply.content = std::move(text);
  reply.metadata = turn_aggregator::kInterruptedMetadata;
  reply.kind = MessageKind::AgentReply;
  reply.cloud_persist = true;
  return reply;
}

GatewayErrorAction gateway_error_action(const kesh::AcpError& error, const std::vector<std::string>& parts,
                                        std::string_view tail) {
  switch (turn_aggregator::classify_acp_error(error)) {
    case turn_aggregator::AcpErrorClass::Ignored:
      return Continue{};
    case turn_aggregator::AcpErrorClass::Interrupted:
      // Text collected so far is not consulted here, so an interrupted turn fails even when part
      // of an answer exists.
      return Fail{error_text(error)};
    case turn_aggregator::AcpErrorClass::Failed:
      break;
  }
  // Reached for Failed alone. With part "A" collected, the result is Salvage "A" and the error's
  // text is not passed on; with nothing collected, that text becomes the failure.
  std::string text = compose_reply(parts, tail);
  if (!text::is_blank(text)) return Salvage{std::move(text)};
  return Fail{error_text(error)};
}

}  // namespace keshd::runtime::turn_reply
