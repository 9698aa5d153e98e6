/*
 * Looks up a host through a DNS-over-HTTPS JSON resolver when a TLS failure suggests that local
 * DNS gave a wrong address, and prepares a retry against the address found. The HTTP and MQTT
 * fallbacks share one path: the error text must look like a TLS failure, the target must be a host
 * name and not an IP literal, and query_a must yield an address. HTTP callers then get a new
 * client with the host pinned to that address, MQTT callers get address_override set in their own
 * settings. A failed step returns nothing instead of a second error.
 */
#include "quorval/transport/doh.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quorval/transport/mqtt_broker.hpp"
#include "quorval/types/text.hpp"

namespace quorval::transport::doh {
namespace {

using namespace std::chrono_literals;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The address in its usual text form, or nothing when `text` is none.
std::optional<std::string> normalized_ip(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string input(text);
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    // Parsing and printing again gives one spelling per address: 0:0:0:0:0:0:0:1 comes back as
    // ::1. The 16 bytes hold an IPv6 address, and IPv4 uses the first 4.
    if (inet_pton(family, input.c_str(), bytes) == 1 &&
        inet_ntop(family, bytes, out, sizeof out) != nullptr) {
      return std::string(out);
    }
  }
  return std::nullopt;
}

bool is_ip_literal(std::string_view text) {
  return normalized_ip(text).has_value();
}

// application/x-www-form-urlencoded
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that the shift below gives an index from 0 to 15. Byte 0xE4
  // gives 14 and 4, so it is written %E4; a signed char would be negative there.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '*' || c == '-' || c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A JSON null counts as absent and leaves `ok` alone. Any other value that is not an unsigned
// integer up to 65535, such as -1, 1.0 or "1", clears `ok`. `ok` is never set back to true, so one
// flag can collect the result of several reads.
std::optional<std::uint16_t> read_u16(const nlohmann::json& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) {
    ok = false;
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

std::optional<std::string> read_string(const nlohmann::json& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return value.get<std::string>();
}

// A missing or null field leaves its member empty, and the caller must check for that. A field of
// the wrong type rejects the whole record.
std::optional<DohAnswer> read_answer(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  bool ok = true;
  DohAnswer answer;
  if (auto it = value.find("type"); it != value.end()) answer.type = read_u16(*it, ok);
  if (auto it = value.find("data"); it != value.end()) answer.data = read_string(*it, ok);
  if (!ok) return std::nullopt;
  return answer;
}

}  // namespace

std::optional<DohJson> DohJson::parse(std::string_view body) {
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line
  // tests.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;

  bool ok = true;
  DohJson parsed;
  if (auto it = json.find("Status"); it != json.end()) parsed.status = read_u16(*it, ok);
  // A missing or null Answer leaves `answer` empty, while an empty array gives an engaged but
  // empty list. One malformed record fails the whole parse.
  if (auto it = json.find("Answer"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    std::vector<DohAnswer> answers;
    for (const auto& item : *it) {
      auto answer = read_answer(item);
      if (!answer) return std::nullopt;
      answers.push_back(std::move(*answer));
    }
    parsed.answer = std::move(answers);
  }
  if (!ok) return std::nullopt;
  return parsed;
}

bool looks_like_tls_cert_failure(std::string_view error_text) {
  // "x509 " is how OpenSSL's verifier (its X509 library) names itself in
  // error texts.
  static constexpr std::array<std::string_view, 7> kNeedles = {
      "certificate",     "cert ", "ausedasendentity", "unknownregistrydirectory",
      "notvalidforname", "x509 ", "invalidpeer",
  };
  // The needles are lower-case, so the text has to be lowered before the search. A text without a
  // needle still counts when it has "tls" together with "error" or "fail": "tls handshake failed"
  // matches, "timed out in the tls handshake" does not.
  const std::string text = ascii_lower(error_text);
  for (std::string_view needle : kNeedles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return text.find("tls") != std::string::npos &&
         (text.find("error") != std::string::npos || text.find("fail") != std::string::npos);
}

// Takes a full URL or a bare host:port. From user@broker:8883 it drops everything up to the last
// @, then everything from the first colon, and returns broker. IP literals yield nothing because
// there is no name to look up.
std::optional<std::string> hostname_from_broker_addr(std::string_view address) {
  std::string_view rest = address;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    rest = rest.substr(sep + 3);
    // Without a slash, find returns npos and substr keeps the whole rest; the later cuts rely on
    // the same behaviour.
    rest = rest.substr(0, rest.find('/'));
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    // When the text is nothing but brackets, find_first_not_of returns npos. The min limits the
    // removal to the text's length, since remove_prefix must not go beyond it.
    rest.remove_prefix(std::min(rest.find_first_not_of('['), rest.size()));
    rest = rest.substr(0, rest.find(']'));
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  rest = types::text::trim(rest);
  if (rest.empty() || is_ip_literal(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<std::pair<std::string, std::uint16_t>> hostname_and_port_from_http_url(std::string_view url) {
  auto host = hostname_from_broker_addr(url);
  if (!host) return std::nullopt;
  // The host parser accepts text without a scheme, but here the scheme selects the default port,
  // so such text is refused.
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;

  std::uint16_t port = ascii_lower(url.substr(0, sep)) == "http" ? 80 : 443;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  // For user:pw@host the last colon is followed by pw@host, which parse_port rejects, so the
  // scheme's default stays. With host:8443 the port becomes 8443.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    parse_port(authority.substr(colon + 1), port);  // keeps the default when it is no port
  }
  return std::pair{std::move(*host), port};
}

std::string fallback_notice(std::string_view host, std::string_view address, std::string_view error_text) {
  std::string notice = "本地 DNS 可能被劫持（";
  notice += host;
  notice += " 证书校验失败）。已改用备用解析 ";
  notice += address;
  notice += " 重试。原始错误: ";
  notice += error_text;
  return notice;
}

// Three results are possible: an error when the request itself failed, an empty optional when
// there was nothing to ask or no usable A record came back, or the address.
boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> query_a(std::string host,
                                                                                     DohSettings settings) {
  // `name` views the `host` parameter, which lives in the coroutine frame and so outlasts the
  // awaits below.
  const std::string_view name = types::text::trim(host);
  if (name.empty() || is_ip_literal(name)) co_return std::nullopt;

  auto client = HttpClient::create({.tls = settings.tls,
                                    .timeout = settings.timeout,
                                    .connect_timeout = settings.timeout,
                                    .https_only = true});
  if (!client) co_return std::unexpected(client.error());

  // Trailing slashes are removed so that appending /resolve does not produce a double slash.
  std::string base = settings.resolver;
  while (base.ends_with('/'))
    base.pop_back();
  HttpRequest request{
      .method = "GET",
      .url = base + "/resolve?name=" + form_encode(name) + "&type=A",
      .headers = {{"Accept", "application/dns-json"}},
      .body = {},
  };
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) co_return std::nullopt;

  auto answer = DohJson::parse(response->body);
  if (!answer || !answer->answer) co_return std::nullopt;
  for (const DohAnswer& record : *answer->answer) {
    // Type 1 is an A record. An answer may list CNAME records (type 5) ahead of it, so other types
    // are skipped and the first readable address wins.
    if (record.type != 1 || !record.data) continue;
    if (auto address = normalized_ip(*record.data)) co_return address;
  }
  co_return std::nullopt;
}

// Folds a failed lookup into "no address", because the fallbacks treat both alike.
boost::asio::awaitable<std::optional<std::string>> resolve_a(std::string host, DohSettings settings) {
  auto address = co_await query_a(std::move(host), std::move(settings));
  if (!address) co_return std::nullopt;
  co_return *address;
}

boost::asio::awaitable<std::optional<RetryClient>> try_http_client_after_cert_failure(std::string url,
                                                                                      std::string error_text,
                                                                                      DohSettings settings) {
  if (!looks_like_tls_cert_failure(error_text)) co_return std::nullopt;
  auto host_port = hostname_and_port_from_http_url(url);
  if (!host_port) co_return std::nullopt;
  auto& [host, port] = *host_port;

  // `settings` is copied here, not moved, because its TLS configuration is needed again for the
  // retry client.
  auto address = co_await resolve_a(host, settings);
  if (!address) co_return std::nullopt;

  // Only the connection's destination changes. The URL keeps its host name, so the certificate is
  // still checked against that name. The pin carries the port because a pinned connection uses the
  // pin's port and not the URL's.
  auto client = HttpClient::create({
      .tls = settings.tls,
      .timeout = 30s,
      .connect_timeout = 10s,
      .pinned = {{host, PinnedAddress{.address = *address, .port = port}}},
  });
  if (!client) co_return std::nullopt;
  co_return RetryClient{.client = std::move(*client), .notice = fallback_notice(host, *address, error_text)};
}

boost::asio::awaitable<std::optional<RetryClient>> try_http_client_after_cert_failure(std::string url,
                                                                                      const HttpError& error,
                                                                                      DohSettings settings) {
  // The error's text is built before the coroutine is created, so `error` need not outlive this
  // call.
  return try_http_client_after_cert_failure(std::move(url), error.display(), std::move(settings));
}

// `settings` is held by reference across the lookup, so it must stay alive until the awaitable
// completes. It is changed only after an address was found.
boost::asio::awaitable<std::optional<std::string>> try_apply_mqtt_doh_fallback(
    MqttConnectionSettings& settings, std::string error_text, DohSettings doh) {
  // An override that is already set ends the attempt here, so a second failure does not trigger
  // another lookup.
  if (settings.address_override || !looks_like_tls_cert_failure(error_text)) co_return std::nullopt;
  auto host = hostname_from_broker_addr(std::string(settings.broker_addr));
  if (!host) co_return std::nullopt;
  auto address = co_await resolve_a(*host, std::move(doh));
  if (!address) co_return std::nullopt;
  settings.address_override = *address;
  co_return fallback_notice(*host, *address, error_text);
}

}  // namespace quorval::transport::doh
