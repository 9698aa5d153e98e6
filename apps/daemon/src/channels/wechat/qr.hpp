#pragma once

// The WeChat bot service's QR login: fetch a login QR code, then poll its
// status until the user has scanned and confirmed it. Both are GET requests
// to the service's base URL (trailing slashes removed). The answers are
// passed to the client unchanged, bot token included: they are never logged.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "quorval/records/describe.hpp"

namespace keshd::channels::wechat {

struct WeChatQrLoginResponse {
  std::string qrcode;
  std::string qrcodeImgContent;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = WeChatQrLoginResponse;
    return rec::record("WeChatQrLoginResponse", rec::field("qrcode", &R::qrcode),
                       rec::field("qrcodeImgContent", &R::qrcodeImgContent));
  }
  bool operator==(const WeChatQrLoginResponse&) const = default;
};

struct WeChatQrStatusResponse {
  std::string status;
  std::optional<std::string> botToken;
  std::optional<std::string> ilinkBotId;
  std::optional<std::string> baseurl;
  std::optional<std::string> ilinkUserId;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = WeChatQrStatusResponse;
    return rec::record("WeChatQrStatusResponse", rec::field("status", &R::status),
                       rec::field("botToken", &R::botToken).or_default(),
                       rec::field("ilinkBotId", &R::ilinkBotId).or_default(),
                       rec::field("baseurl", &R::baseurl).or_default(),
                       rec::field("ilinkUserId", &R::ilinkUserId).or_default());
  }
  bool operator==(const WeChatQrStatusResponse&) const = default;
};

// "{base}/ilink/bot/get_bot_qrcode?bot_type=3". Errors: "QR fetch failed:
// {}", "QR fetch failed: HTTP {}", "QR parse failed: {}".
boost::asio::awaitable<std::expected<WeChatQrLoginResponse, std::string>> fetch_qr_code(
    std::string base_url, std::chrono::milliseconds timeout);

// "{base}/ilink/bot/get_qrcode_status?qrcode={percent-encoded}" with the
// header iLink-App-ClientVersion: 1. Errors: "timeout", "QR status failed:
// {}", "QR status failed: HTTP {}", "QR status parse failed: {}".
boost::asio::awaitable<std::expected<WeChatQrStatusResponse, std::string>> poll_qr_status(
    std::string base_url, std::string qrcode, std::chrono::milliseconds timeout);

}  // namespace keshd::channels::wechat
