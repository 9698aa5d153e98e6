/*
 * Asks the WeCom MCP endpoint for a bot's chats and unpacks the layered answer. list_chats sends
 * one fixed tool call and passes a successful body to parse_chats, which takes the JSON-RPC
 * envelope out of a plain or event-stream body, then parses the tool's own JSON held as a string
 * inside it. Errors can arise at the HTTP, envelope or payload layer, and list_chats masks the API
 * key in the error texts it returns.
 */
#include "channels/wecom/mcp_chats.hpp"

#include <fmt/format.h>

#include "channels/http_errors.hpp"
#include "core/text.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/transport/http_client.hpp"

namespace keshd::channels::wecom_mcp {
namespace {

using quorval::records::JsonValue;

// The body can be a constant because the key travels in the URL and the tool is called with empty
// arguments.
constexpr std::string_view kRequestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"message_aibot_sessions_list","arguments":{}}})";

// The JSON text of the answer: the data of the last event when the body is
// an event stream, else the body.
std::string_view envelope_text(std::string_view body) {
  std::string_view last_data;
  bool stream = false;
  std::size_t start = 0;
  // With `<=` the loop also visits the empty rest after a final newline: "data: {}\n" has 9 bytes,
  // so lines start at 0 and 9, and start then becomes 10 and ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      stream = true;
      // A later data line replaces an earlier one, so notices sent ahead of the answer are passed
      // over. The view points into `body`.
      last_data = text::trim(line.substr(5));
    } else if (line.starts_with("event:") || line.starts_with("id:")) {
      // These lines mark a stream even when no data follows; the result is then empty text, which
      // parse_chats reports as a bad envelope.
      stream = true;
    }
    start = end + 1;
  }
  return stream ? last_data : body;
}

std::string field_text(const JsonValue& row, const char* key) {
  const auto it = row.find(key);
  // A missing or null field becomes empty text rather than an error. Strings are returned as they
  // are, since dump would put quotes around them; a number such as 17 becomes "17".
  if (it == row.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::expected<std::vector<BotChat>, std::string> parse_chats(std::string_view body) {
  auto envelope = quorval::records::parse_json(envelope_text(body));
  if (!envelope)
    return std::unexpected(fmt::format("wecom mcp: bad envelope: {}", envelope.error().to_string()));
  if (!envelope->is_object())
    return std::unexpected(std::string("wecom mcp: bad envelope: expected a JSON-RPC response object"));
  // The error is looked at before the result, and an explicit "error": null counts as no error.
  if (const auto error = envelope->find("error"); error != envelope->end() && !error->is_null()) {
    const auto message = error->is_object() ? error->find("message") : error->end();
    // {"message":"denied"} gives "wecom mcp: denied"; an error of another shape is shown as its
    // JSON text.
    if (error->is_object() && message != error->end() && message->is_string())
      return std::unexpected(fmt::format("wecom mcp: {}", message->get<std::string>()));
    return std::unexpected(fmt::format("wecom mcp: {}", error->dump()));
  }
  // Points into `envelope`, which must stay alive and unchanged until the payload has been parsed.
  const JsonValue* payload_text = nullptr;
  if (const auto result = envelope->find("result"); result != envelope->end() && result->is_object()) {
    if (const auto content = result->find("content"); content != result->end() && content->is_array()) {
      for (const JsonValue& item : *content) {
        if (!item.is_object()) continue;
        const auto text = item.find("text");
        // The first item with a string "text" is the payload; items without one are skipped, and
        // later ones are not read.
        if (text != item.end() && text->is_string()) {
          payload_text = &*text;
          break;
        }
      }
    }
  }
  if (payload_text == nullptr) return std::unexpected(std::string("wecom mcp: response carried no content"));
  auto payload = quorval::records::parse_json(payload_text->get_ref<const std::string&>());
  if (!payload)
    return std::unexpected(fmt::format("wecom mcp: bad payload: {}", payload.error().to_string()));
  if (!payload->is_object())
    return std::unexpected(std::string("wecom mcp: bad payload: expected an object"));
  // The tool can report failure inside a successful envelope: {"errcode":5,"errmsg":"busy"} gives
  // "wecom mcp: errcode 5 busy". An absent or non-integer code does not stop the parse.
  if (const auto code = payload->find("errcode"); code != payload->end() && code->is_number_integer()) {
    if (code->get<long long>() != 0)
      return std::unexpected(
          fmt::format("wecom mcp: errcode {} {}", code->get<long long>(), field_text(*payload, "errmsg")));
  }
  std::vector<BotChat> chats;
  const auto list = payload->find("session_list");
  // No list means no chats, which is a success with an empty result; a value of another type is an
  // error.
  if (list == payload->end() || list->is_null()) return chats;
  if (!list->is_array())
    return std::unexpected(std::string("wecom mcp: bad payload: session_list is not a list"));
  for (const JsonValue& row : *list) {
    // One bad row fails the whole call, and the chats gathered so far are dropped.
    if (!row.is_object())
      return std::unexpected(std::string("wecom mcp: bad payload: a chat is not an object"));
    chats.push_back(BotChat{.chat_id = field_text(row, "chat_id"),
                            .chat_name = field_text(row, "chat_name"),
                            .chat_type = field_text(row, "chat_type"),
                            .last_msg_time = field_text(row, "last_msg_time")});
  }
  return chats;
}

// The endpoints are held by reference and read only once the coroutine runs, so they must stay
// alive until it has been awaited.
boost::asio::awaitable<std::expected<std::vector<BotChat>, std::string>> list_chats(
    const GatewayEndpoints& endpoints, std::string api_key, std::chrono::milliseconds timeout) {
  namespace transport = quorval::transport;
  // The same trimmed key goes into the URL and into mask_secret. Masking with the untrimmed text
  // would miss the key whenever it came with blanks around it.
  const std::string key(text::trim(api_key));
  transport::HttpClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::min(options.connect_timeout, timeout);
  auto client = transport::HttpClient::create(options);
  if (!client)
    co_return std::unexpected(
        mask_secret(fmt::format("wecom mcp: request failed: {}", client.error().display()), key));
  transport::HttpRequest request;
  request.method = "POST";
  request.url =
      fmt::format("{}/mcp/v2/bot/msg?apikey={}", without_trailing_slashes(endpoints.wecom_api_base), key);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  request.body = std::string(kRequestBody);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    const auto& error = response.error();
    // These kinds mean an answer came but could not be read; the rest are reported as a failed
    // request.
    if (error.kind == transport::HttpErrorKind::BadResponse ||
        error.kind == transport::HttpErrorKind::BodyTooLarge)
      co_return std::unexpected(
          mask_secret(fmt::format("wecom mcp: unreadable response: {}", error.display()), key));
    co_return std::unexpected(
        mask_secret(fmt::format("wecom mcp: request failed: {}", error.display()), key));
  }
  if (response->status < 200 || response->status > 299) {
    // An error page need not be UTF-8 (a GBK page, say); its bad bytes are
    // replaced so the text can go into the JSON reply. The key is masked
    // before the page is cut, so a key across the cut leaves no part behind.
    const std::string page = mask_secret(text::lossy_utf8(response->body), key);
    co_return std::unexpected(mask_secret(
        fmt::format("wecom mcp: http {}: {}", response->status, text::first_chars(page, 200)), key));
  }
  auto chats = parse_chats(response->body);
  // Parse errors can quote text from the server, such as errmsg, so they are masked as well.
  if (!chats) co_return std::unexpected(mask_secret(std::move(chats.error()), key));
  co_return chats;
}

}  // namespace keshd::channels::wecom_mcp
