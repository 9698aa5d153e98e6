#pragma once

// WeCom bot registration by QR code on the WeCom web site: generate a code
// (`/ai/qc/generate`), then poll its result (`/ai/qc/query_result`) until
// the bot's id and secret come back. Both are GET requests.
//
// The service answers `{"data": {...}}`. Generate: `data.scode` and
// `data.auth_url`. Result: `data.status` (the phase: "wait"/"waiting",
// "scaned"/"scanned", "expired", "success"/"confirmed", anything else) and
// `data.bot_info` with `botid` and `secret`. A confirmed phase with both id
// and secret is success; without them success_incomplete. The secret goes
// to the client unchanged and is never logged: the poll logs only which
// fields were present.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "channels/endpoints.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::channels::wecom {

struct WeComQrAuthStart {
  std::string scode;
  std::string auth_url;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = WeComQrAuthStart;
    return rec::record("WeComQrAuthStart", rec::field("scode", &R::scode),
                       rec::field("auth_url", &R::auth_url));
  }
  bool operator==(const WeComQrAuthStart&) const = default;
};

struct WeComQrAuthPollResult {
  // waiting, scanned, expired, success, success_incomplete or other.
  std::string status;
  std::optional<std::string> botId;
  std::optional<std::string> secret;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = WeComQrAuthPollResult;
    return rec::record("WeComQrAuthPollResult", rec::field("status", &R::status),
                       rec::field("botId", &R::botId).or_default().skip_if_none(),
                       rec::field("secret", &R::secret).or_default().skip_if_none());
  }
  bool operator==(const WeComQrAuthPollResult&) const = default;
};

// The poll result with what the log may say of it.
struct WeComQrPollReading {
  WeComQrAuthPollResult result;
  std::string phase;
  bool has_bot_info = false;
};

// A start, or "missing_data", "missing_fields", "invalid_json".
std::expected<WeComQrAuthStart, std::string> interpret_wecom_qr_generate(std::string_view body);
// A reading, or "invalid_json".
std::expected<WeComQrPollReading, std::string> interpret_wecom_qr_poll(std::string_view body);

// Failures are logged at warning level and answered "QR generate request
// failed: {class}", "QR generate failed: HTTP {}", "QR generate read
// failed", "QR generate parse failed: {code}".
boost::asio::awaitable<std::expected<WeComQrAuthStart, std::string>> fetch_wecom_qr_code(
    GatewayEndpoints endpoints, std::chrono::milliseconds timeout);

// An empty scode is refused before any request ("QR poll rejected: empty
// scode"); otherwise as the generate, with "QR poll ..." texts.
boost::asio::awaitable<std::expected<WeComQrAuthPollResult, std::string>> poll_wecom_qr_result(
    GatewayEndpoints endpoints, std::string scode, std::chrono::milliseconds timeout);

}  // namespace keshd::channels::wecom
