// Chat gateway messages and their attachment files. A chat message gets a
// stable id from its platform id, so a redelivery is the same insert (the id
// is also the idempotency key).

#include "backend/cloud_api/answers/attachments.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/messages.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "quorval/records/json.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace transport = quorval::transport;

// The kind is all that tells a chat message from an agent reply here; both take the same path
// through insert_gateway.
constexpr std::string_view kText = "text";
constexpr std::string_view kAgentReply = "agent_reply";

// One gateway insert. The cloud stores the message under the id sent, so a
// 2xx answer without a body still means it was stored under that id.
Pending<std::string> insert_gateway(const CloudApiBackend& backend, std::string team_id,
                                    std::string_view session_id, std::string_view sender_actor_id,
                                    std::string_view content, std::string_view kind,
                                    std::optional<std::string_view> external_message_id,
                                    std::optional<JsonValue> metadata) {
  // The id is settled before the request is built because it serves three times: in the body, as
  // the last argument of the send, and as the result when the answer is empty. The metadata
  // argument is moved from here, so what goes out is identity.metadata.
  GatewayMessageId identity =
      gateway_message_id_and_metadata(session_id, external_message_id, std::move(metadata));
  const InsertMessageRequest request{.id = identity.message_id,
                                     .team_id = std::move(team_id),
                                     .sender_actor_id = std::string(sender_actor_id),
                                     .content = std::string(content),
                                     .kind = std::string(kind),
                                     .metadata = std::move(identity.metadata),
                                     .turn_id = std::nullopt,
                                     .reply_to_message_id = std::nullopt,
                                     .model = std::nullopt,
                                     .created_at = std::nullopt};
  auto answer =
      co_await backend.send(Method::Post, "/v1/sessions/" + percent_encode(session_id) + "/messages",
                            quorval::records::to_json(request), identity.message_id);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->body.empty()) co_return std::move(identity.message_id);
  // A body that cannot be decoded is an error even though the status was a success. If the caller
  // repeats the insert with the same external id, the same message id goes out again.
  auto stored = decode_response<CloudMessage>(answer->body);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // When the answer has a body, the id in it is returned, even if it differs from the one sent.
  co_return std::move(stored->id);
}

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, a
// space as "+", every other byte as %XX.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Enough when nothing needs escaping; an escaped byte takes three characters, so the string may
  // still grow.
  out.reserve(value.size());
  for (const char c : value) {
    // Plain char may be signed. As unsigned, the byte 0xC3 shifts to index 12 below; as a negative
    // char it would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    // The ranges are spelled out because std::isalnum depends on the locale and could keep other
    // bytes.
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then low half: "/" is 0x2F and gives "%2F", so "a b/c" becomes "a+b%2Fc".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace

// The coroutine behind this holds only views of the texts and a reference to this backend, so both
// must stay alive until the result has been awaited. The team id is copied from the configuration.
Pending<std::string> CloudApiBackend::insert_gateway_message(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::optional<std::string_view> external_message_id) {
  return insert_gateway(*this, shared_->config.team_id, session_id, sender_actor_id, content, kText,
                        external_message_id, std::nullopt);
}

Pending<std::string> CloudApiBackend::insert_gateway_agent_reply(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::optional<std::string_view> external_message_id) {
  return insert_gateway(*this, shared_->config.team_id, session_id, sender_actor_id, content, kAgentReply,
                        external_message_id, std::nullopt);
}

Pending<std::string> CloudApiBackend::insert_gateway_message_with_attachments(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::optional<std::string_view> external_message_id, JsonValue attachments) {
  return insert_gateway_message_with_attachments_impl(session_id, sender_actor_id, content, kText,
                                                      external_message_id, std::move(attachments));
}

Pending<std::string> CloudApiBackend::insert_gateway_agent_reply_with_attachments(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::optional<std::string_view> external_message_id, JsonValue attachments) {
  return insert_gateway_message_with_attachments_impl(session_id, sender_actor_id, content, kAgentReply,
                                                      external_message_id, std::move(attachments));
}

// Wraps the list in a new object, so [x] becomes {"attachments":[x]}, and hands that to
// insert_gateway by move. An empty list is not treated specially and is still sent.
Pending<std::string> CloudApiBackend::insert_gateway_message_with_attachments_impl(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::string_view kind, std::optional<std::string_view> external_message_id, JsonValue attachments) {
  JsonValue metadata = JsonValue::object();
  metadata["attachments"] = std::move(attachments);
  return insert_gateway(*this, shared_->config.team_id, session_id, sender_actor_id, content, kind,
                        external_message_id, std::move(metadata));
}

// storage_path and content_type are read only after the token has arrived, so the strings behind
// them must outlive that wait; content is owned by the call. The file's bytes are the body itself,
// not JSON, which is why the path travels in the query.
Pending<std::string> CloudApiBackend::upload_attachment_bytes(std::string_view storage_path,
                                                              std::string content,
                                                              std::string_view content_type) {
  // Sent once: no resend over DNS-over-HTTPS and no retry after 401.
  auto token = co_await access_token();
  // Without a token the upload ends here and nothing is sent.
  if (!token) co_return std::unexpected(std::move(token.error()));

  transport::HttpRequest request{
      .method = "POST",
      .url = shared_->base_url() + "/v1/attachments?path=" + form_encode(storage_path),
      .headers = {},
      .body = std::move(content)};
  request.headers.push_back({"authorization", "Bearer " + *token});
  request.headers.push_back({"content-type", std::string(content_type)});
  request.headers.push_back({"x-request-id", request_id()});

  // An error from send means that no HTTP answer came. An answer with an error status still counts
  // as a response and is sorted out below.
  auto response = co_await shared_->client.send(std::move(request));
  if (!response) co_return std::unexpected(network_error(response.error()));
  // Any 2xx is a success, so 201 goes to the URL reader, while 304 or 404 is turned into an error
  // from its status and body.
  if (response->status >= 200 && response->status <= 299) {
    co_return upload_attachment_bytes::read_attachment_url(response->body);
  }
  co_return std::unexpected(
      decode_error(static_cast<std::uint16_t>(response->status), read_error_envelope(response->body)));
}

}  // namespace keshd::backend::cloud_api
