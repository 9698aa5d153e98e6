/*
 * Two coroutines each ask the WeCom web site one question and turn the answer into a typed result
 * or an error text. Both go through the same stages: build a client bound to the caller's timeout,
 * send, require a 2xx status, then hand the body to a parser that does no I/O. A failing stage
 * logs a warning and ends the coroutine, so a body is parsed only after a 2xx answer. The scode
 * from the first call is the input of the second, which asks once per call and leaves the
 * repeating to its caller.
 */
#include "channels/wecom/qr.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "channels/http_errors.hpp"
#include "core/log.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/transport/http_client.hpp"

namespace keshd::channels::wecom {
namespace {

namespace transport = quorval::transport;
using quorval::records::JsonValue;

constexpr std::string_view kLogTarget = "keshd::channels::wecom";
constexpr int kPlat = 1;

// Folds a missing key, a value that is not a string and an empty string into nullopt, so callers
// have one case to test. The type check stands before get_ref, which needs a string.
std::optional<std::string> non_empty_text(const JsonValue& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// `complete` matters only for a confirmed phase: "confirmed" with an id but no secret gives
// success_incomplete. An empty or unlisted phase gives "other".
std::string poll_status(std::string_view phase, bool complete) {
  if (phase == "wait" || phase == "waiting") return "waiting";
  if (phase == "scaned" || phase == "scanned") return "scanned";
  if (phase == "expired") return "expired";
  if (phase == "success" || phase == "confirmed") return complete ? "success" : "success_incomplete";
  return "other";
}

std::expected<transport::HttpClient, transport::HttpError> client_with(std::chrono::milliseconds timeout) {
  transport::HttpClientOptions options;
  options.timeout = timeout;
  // Keeps the connect limit within the limit of the whole request: a 3 s timeout lowers a longer
  // default to 3 s, while a shorter default stays.
  options.connect_timeout = std::min(options.connect_timeout, timeout);
  return transport::HttpClient::create(options);
}

}  // namespace

std::expected<WeComQrAuthStart, std::string> interpret_wecom_qr_generate(std::string_view body) {
  auto document = quorval::records::parse_json(body);
  if (!document) return std::unexpected(std::string("invalid_json"));
  if (!document->is_object()) return std::unexpected(std::string("missing_data"));
  const auto data = document->find("data");
  if (data == document->end() || !data->is_object()) return std::unexpected(std::string("missing_data"));
  auto scode = non_empty_text(*data, "scode");
  auto auth_url = non_empty_text(*data, "auth_url");
  // One missing or empty field refuses the whole answer; without the scode there would be nothing
  // to poll with.
  if (!scode || !auth_url) return std::unexpected(std::string("missing_fields"));
  return WeComQrAuthStart{.scode = std::move(*scode), .auth_url = std::move(*auth_url)};
}

std::expected<WeComQrPollReading, std::string> interpret_wecom_qr_poll(std::string_view body) {
  auto document = quorval::records::parse_json(body);
  if (!document) return std::unexpected(std::string("invalid_json"));
  WeComQrPollReading reading;
  // A document without a `data` object is no error here, unlike in generate: it reads as an empty
  // object and gives phase "" and status "other". `data` points at `empty` or into `document`, so
  // both must outlive it.
  const JsonValue empty = JsonValue::object();
  const JsonValue* data = &empty;
  if (document->is_object()) {
    const auto found = document->find("data");
    if (found != document->end() && found->is_object()) data = &*found;
  }
  reading.phase = non_empty_text(*data, "status").value_or("");
  const auto info = data->find("bot_info");
  // bot_info is read whatever the phase says, so id and secret can be filled in while the status
  // is still "waiting".
  if (info != data->end() && info->is_object()) {
    reading.has_bot_info = true;
    reading.result.botId = non_empty_text(*info, "botid");
    reading.result.secret = non_empty_text(*info, "secret");
  }
  // Has to follow the bot_info block, since success depends on both fields being set by then.
  reading.result.status =
      poll_status(reading.phase, reading.result.botId.has_value() && reading.result.secret.has_value());
  return reading;
}

// The parameters are taken by value so that the coroutine frame owns them across the co_await;
// references could dangle.
boost::asio::awaitable<std::expected<WeComQrAuthStart, std::string>> fetch_wecom_qr_code(
    GatewayEndpoints endpoints, std::chrono::milliseconds timeout) {
  const std::string plat = std::to_string(kPlat);
  const std::string generate =
      fmt::format("{}/ai/qc/generate", without_trailing_slashes(endpoints.wecom_web_base));
  auto client = client_with(timeout);
  if (!client) {
    log::warn(kLogTarget, "wecom qr generate request failed", {{"class", "transport"}, {"plat", plat}});
    co_return std::unexpected(std::string("QR generate request failed: transport"));
  }
  transport::HttpRequest request;
  request.url = fmt::format("{}?source=quorval&plat={}", generate, kPlat);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    const std::string klass(qr_transport_class(response.error()));
    // A failure while reading the answer gets a text without the class, which then goes only to
    // the log; the other transport failures name it in both.
    if (is_read_failure(response.error())) {
      log::warn(kLogTarget, "wecom qr generate read failed", {{"class", klass}, {"plat", plat}});
      co_return std::unexpected(std::string("QR generate read failed"));
    }
    log::warn(kLogTarget, "wecom qr generate request failed", {{"class", klass}, {"plat", plat}});
    co_return std::unexpected(fmt::format("QR generate request failed: {}", klass));
  }
  if (response->status < 200 || response->status > 299) {
    log::warn(kLogTarget, "wecom qr generate http error",
              {{"http_status", std::to_string(response->status)}, {"plat", plat}});
    co_return std::unexpected(fmt::format("QR generate failed: HTTP {}", response->status));
  }
  auto start = interpret_wecom_qr_generate(response->body);
  if (!start) {
    log::warn(kLogTarget, "wecom qr generate parse failed", {{"class", start.error()}, {"plat", plat}});
    co_return std::unexpected(fmt::format("QR generate parse failed: {}", start.error()));
  }
  co_return std::move(*start);
}

boost::asio::awaitable<std::expected<WeComQrAuthPollResult, std::string>> poll_wecom_qr_result(
    GatewayEndpoints endpoints, std::string scode, std::chrono::milliseconds timeout) {
  if (scode.empty()) co_return std::unexpected(std::string("QR poll rejected: empty scode"));
  auto client = client_with(timeout);
  if (!client) {
    log::warn(kLogTarget, "wecom qr poll client unavailable", {{"client", client.error().display()}});
    co_return std::unexpected(std::string("QR poll client unavailable"));
  }
  transport::HttpRequest request;
  // Percent-encoding keeps a character such as & or # in the scode from ending the query value
  // early.
  request.url = fmt::format("{}/ai/qc/query_result?scode={}",
                            without_trailing_slashes(endpoints.wecom_web_base), percent_encode(scode));
  auto response = co_await client->send(std::move(request));
  if (!response) {
    const std::string klass(qr_transport_class(response.error()));
    if (is_read_failure(response.error())) {
      log::warn(kLogTarget, "wecom qr poll read failed", {{"class", klass}});
      co_return std::unexpected(std::string("QR poll read failed"));
    }
    log::warn(kLogTarget, "wecom qr poll request failed", {{"class", klass}});
    co_return std::unexpected(fmt::format("QR poll request failed: {}", klass));
  }
  if (response->status < 200 || response->status > 299) {
    log::warn(kLogTarget, "wecom qr poll http error", {{"http_status", std::to_string(response->status)}});
    co_return std::unexpected(fmt::format("QR poll failed: HTTP {}", response->status));
  }
  auto reading = interpret_wecom_qr_poll(response->body);
  if (!reading) {
    log::warn(kLogTarget, "wecom qr poll parse failed", {{"class", reading.error()}});
    co_return std::unexpected(fmt::format("QR poll parse failed: {}", reading.error()));
  }
  log::info(kLogTarget, "wecom qr poll",
            {{"phase", reading->phase},
             {"has_bot_info", reading->has_bot_info ? "true" : "false"},
             {"has_bot_id", reading->result.botId ? "true" : "false"},
             {"has_secret", reading->result.secret ? "true" : "false"}});
  co_return std::move(reading->result);
}

}  // namespace keshd::channels::wecom
