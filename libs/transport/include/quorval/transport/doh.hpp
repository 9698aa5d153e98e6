#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorval/transport/http_client.hpp"
#include "quorval/transport/tls.hpp"

// A second opinion on a host's address when the local DNS seems to send us to
// the wrong server: a certificate failure, recognised by its error text,
// earns one retry at the address a DNS-over-HTTPS resolver gives. The retry
// still checks the certificate against the host name, so it only succeeds
// where the real server answers.
namespace quorval::transport::doh {

inline constexpr std::string_view kDefaultResolver = "https://dns.alidns.com";

struct DohSettings {
  // Base address of a resolver serving "/resolve?name=…&type=A" in JSON.
  std::string resolver = std::string(kDefaultResolver);
  // Roots for the resolver and the retry client; unset: the default ones.
  std::optional<tls::TlsConfig> tls;
  // How long one query to the resolver may take, connect included.
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

// One record of the resolver's "Answer".
struct DohAnswer {
  std::optional<std::uint16_t> type;
  std::optional<std::string> data;
};

// The resolver's JSON answer; null counts as absent.
struct DohJson {
  std::optional<std::uint16_t> status;
  std::optional<std::vector<DohAnswer>> answer;

  // Nothing when the body is not one such object (wrong types included).
  static std::optional<DohJson> parse(std::string_view body);
};

bool looks_like_tls_cert_failure(std::string_view error_text);

// The host name of a broker URL, HTTP URL or host[:port]; nothing when the
// host is empty or an IP literal.
std::optional<std::string> hostname_from_broker_addr(std::string_view address);

std::optional<std::pair<std::string, std::uint16_t>> hostname_and_port_from_http_url(std::string_view url);

// The text shown and logged when a fallback was applied.
std::string fallback_notice(std::string_view host, std::string_view address, std::string_view error_text);

// The address of the first usable A record for `host`; nothing when `host`
// is blank or an IP literal (no query is made) or when the resolver answered
// without a usable record (an error status or body included); the request's
// error when no answer came.
boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> query_a(
    std::string host, DohSettings settings = {});

// query_a with a failed request counted as no address.
boost::asio::awaitable<std::optional<std::string>> resolve_a(std::string host, DohSettings settings = {});

struct RetryClient {
  HttpClient client;
  std::string notice;
};

// For a request that failed on a certificate: a client that sends the URL's
// host to the resolved address (name checks unchanged), or nothing.
boost::asio::awaitable<std::optional<RetryClient>> try_http_client_after_cert_failure(
    std::string url, std::string error_text, DohSettings settings = {});
boost::asio::awaitable<std::optional<RetryClient>> try_http_client_after_cert_failure(
    std::string url, const HttpError& error, DohSettings settings = {});

// What the MQTT link knows of where to connect: the broker address text and
// the address to use instead of looking its host up, when one was found.
struct MqttConnectionSettings {
  std::string broker_addr;
  std::optional<std::string> address_override;
};

// For an MQTT connection that failed on a certificate: stores the resolved
// broker address in `settings.address_override` and returns the notice.
// Does nothing while an override is stored, so it applies once until the
// caller clears it. The caller keeps `settings` alive and to itself until the
// call completes.
boost::asio::awaitable<std::optional<std::string>> try_apply_mqtt_doh_fallback(
    MqttConnectionSettings& settings, std::string error_text, DohSettings doh = {});

}  // namespace quorval::transport::doh
