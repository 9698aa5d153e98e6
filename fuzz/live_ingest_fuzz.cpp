// Arbitrary bytes as the payload of a live session event, as the loopback
// API's live ingest and the broker's session topics deliver it: the
// LiveEventEnvelope and the SessionMessageEnvelope in its body must survive
// the round trip, and the daemon's ingest must route exactly the message
// that decodes, with the mentions of its envelope or of its metadata.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/runtime_cursor/mentions.hpp"
#include "daemon/server/command_executor/live_ingest.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "checks.hpp"

namespace {

namespace asio = boost::asio;
namespace executor = keshd::daemon::server::command_executor;
using quorval_fuzz::check;
using quorval_fuzz::check_round_trip;

// Handed to every ingest and compared with the routed id afterwards, so an id that changes on the
// way is noticed.
constexpr std::string_view kSession = "session-fuzz";

// What the route callback received. It stays absent when nothing was routed, which is how the
// target tells a routed message from an ignored event.
struct Routed {
  std::string session_id;
  quorval::Message message;
  std::vector<std::string> mentions;
};

// Runs one ingest to its end on an event loop of its own and returns its outcome; the routed
// message comes back through `routed`, which must be empty on entry because the callback aborts on
// a filled one.
std::expected<void, std::string> ingest(std::span<const std::uint8_t> bytes, std::optional<Routed>& routed) {
  executor::LiveIngestServices services{
      // The daemon's rule: the envelope's own list, else the metadata's.
      .resolve_mention_actor_ids =
          [](const std::vector<std::string>& listed, const quorval::Message& message) {
            // The two sources are never merged: a list of one id hides every mention in the
            // metadata.
            return listed.empty() ? keshd::daemon::runtime_cursor::parse_mention_actor_ids(message.metadata_json)
                                  : listed;
          },
      .route_session_message = [&routed](std::string session_id, quorval::Message message,
                                         std::vector<std::string> mentions) -> asio::awaitable<void> {
        // Tested before the assignment, since a second call would otherwise overwrite the first
        // and leave no trace.
        check(!routed.has_value(), "one ingest routed twice");
        routed = Routed{std::move(session_id), std::move(message), std::move(mentions)};
        co_return;
      },
  };
  asio::io_context context;
  std::optional<std::expected<void, std::string>> result;
  asio::co_spawn(context,
                 executor::ingest_session_live(std::string(kSession),
                                               keshd::daemon::server::control_socket::Bytes(bytes.begin(), bytes.end()),
                                               services),
                 [&](std::exception_ptr failure, std::expected<void, std::string> outcome) {
                   // co_spawn hands an exception to this handler instead of throwing it from
                   // run(), so it has to be tested here.
                   check(!failure, "the ingest threw");
                   result = std::move(outcome);
                 });
  // Returns once no work is left. An ingest still suspended by then has not set the result, and
  // the next check catches it. The lambdas' references stay valid because everything runs within
  // this call.
  context.run();
  check(result.has_value(), "the ingest did not finish");
  return std::move(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  // The broker's notify topic carries a SessionMessageEnvelope as it is.
  if (auto direct = check_round_trip<quorval::SessionMessageEnvelope>(bytes); direct && direct->message)
    (void)keshd::daemon::runtime_cursor::parse_mention_actor_ids(direct->message->metadata_json);

  const auto live = check_round_trip<quorval::LiveEventEnvelope>(bytes);
  // Absent both when the envelope fails to decode and when its body does; the branches below tell
  // the two apart by testing `live` first.
  const auto body = live ? check_round_trip<quorval::SessionMessageEnvelope>(live->body) : std::nullopt;

  std::optional<Routed> routed;
  const auto outcome = ingest(bytes, routed);
  const bool message_event = live && live->event_type == "message.created";
  if (!live) {
    check(!outcome && outcome.error().starts_with("LiveEventEnvelope decode failed: "),
          "an undecodable envelope was not refused as one");
  } else if (!message_event) {
    // The body is not consulted here: an event of another type must be accepted even if its body
    // does not decode.
    check(outcome.has_value(), "an event without a message was refused");
  } else if (!body || !body->message) {
    check(!outcome, "a message event without a message was accepted");
  } else {
    check(outcome.has_value(), "a decodable message event was refused");
  }
  // An accepted event of another type must route nothing, and so must a refused message event.
  check(routed.has_value() == (outcome && message_event), "routing differs from the outcome");
  if (routed) {
    check(routed->session_id == kSession, "routed to another session");
    // `body` and its message are present here: routing implies an accepted message event, and the
    // branches above abort if one was accepted without them.
    check(routed->message == *body->message, "routed another message than the one decoded");
    const auto expected_mentions =
        body->mention_actor_ids.empty()
            ? keshd::daemon::runtime_cursor::parse_mention_actor_ids(body->message->metadata_json)
            : body->mention_actor_ids;
    check(routed->mentions == expected_mentions, "routed with other mentions");
  }
  return 0;
}
