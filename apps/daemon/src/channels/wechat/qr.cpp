/*
 * Makes the two HTTP calls of a QR login and turns their JSON answers into records. Both follow
 * the same path: build a client with the caller's timeout, send, check the status, then parse the
 * body. A failure at any of these steps comes back as text, and nothing is kept between calls, so
 * the caller carries the code from the fetch to the polls and decides when to poll again.
 */
#include "channels/wechat/qr.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "channels/http_errors.hpp"
#include "quorval/records/json.hpp"
#include "quorval/transport/http_client.hpp"

namespace keshd::channels::wechat {
namespace {

namespace transport = quorval::transport;

std::expected<transport::HttpClient, transport::HttpError> client_with(std::chrono::milliseconds timeout) {
  transport::HttpClientOptions options;
  options.timeout = timeout;
  // Connecting may not take longer than the whole request: a 5 s timeout cuts a longer default
  // connect limit to 5 s, while a shorter default stays.
  options.connect_timeout = std::min(options.connect_timeout, timeout);
  return transport::HttpClient::create(options);
}

}  // namespace

boost::asio::awaitable<std::expected<WeChatQrLoginResponse, std::string>> fetch_qr_code(
    std::string base_url, std::chrono::milliseconds timeout) {
  auto client = client_with(timeout);
  if (!client) co_return std::unexpected(fmt::format("QR fetch failed: {}", client.error().display()));
  transport::HttpRequest request;
  request.url = fmt::format("{}/ilink/bot/get_bot_qrcode?bot_type=3", without_trailing_slashes(base_url));
  auto response = co_await client->send(std::move(request));
  if (!response) {
    // An answer that arrived but could not be read shares the "parse" text with bad JSON below, so
    // "fetch failed" is left for a missing answer or a bad status.
    if (is_read_failure(response.error()))
      co_return std::unexpected(fmt::format("QR parse failed: {}", response.error().display()));
    co_return std::unexpected(fmt::format("QR fetch failed: {}", response.error().display()));
  }
  // An answer with an error status still counts as a response, so it has to be turned away here
  // before its body is parsed as a login code.
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(fmt::format("QR fetch failed: HTTP {}", response->status));
  auto parsed = quorval::records::from_json<WeChatQrLoginResponse>(response->body);
  if (!parsed) co_return std::unexpected(fmt::format("QR parse failed: {}", parsed.error().to_string()));
  co_return std::move(*parsed);
}

boost::asio::awaitable<std::expected<WeChatQrStatusResponse, std::string>> poll_qr_status(
    std::string base_url, std::string qrcode, std::chrono::milliseconds timeout) {
  auto client = client_with(timeout);
  if (!client) co_return std::unexpected(client.error().display());
  transport::HttpRequest request;
  // The code is encoded because characters such as '&' would otherwise end the parameter: "a&b" is
  // sent as "a%26b".
  request.url = fmt::format("{}/ilink/bot/get_qrcode_status?qrcode={}", without_trailing_slashes(base_url),
                            percent_encode(qrcode));
  request.headers = {{"iLink-App-ClientVersion", "1"}};
  auto response = co_await client->send(std::move(request));
  if (!response) {
    // A timeout gives this bare word, without the prefix of the other request failures, so a
    // caller can tell it apart by comparing the text and poll again.
    if (response.error().kind == transport::HttpErrorKind::Timeout)
      co_return std::unexpected(std::string("timeout"));
    if (is_read_failure(response.error()))
      co_return std::unexpected(fmt::format("QR status parse failed: {}", response.error().display()));
    co_return std::unexpected(fmt::format("QR status failed: {}", response.error().display()));
  }
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(fmt::format("QR status failed: HTTP {}", response->status));
  auto parsed = quorval::records::from_json<WeChatQrStatusResponse>(response->body);
  if (!parsed)
    co_return std::unexpected(fmt::format("QR status parse failed: {}", parsed.error().to_string()));
  co_return std::move(*parsed);
}

}  // namespace keshd::channels::wechat
