#pragma once

// CloudApiBackend: the daemon's client of the team cloud API, and the
// request pipeline every endpoint sends through.
//
// One call of a pipeline variant makes at most two attempts. Each attempt
// takes the access token (cached, or refreshed single-flight), sends
//   authorization: Bearer <token>
//   x-request-id: <32 lower-case hex digits, new on every send>
//   content-type: application/json        (variants with a body)
//   idempotency-key: <the caller's key>   (post, when given)
// to the base URL joined with the path, resends once over a DNS-over-HTTPS
// address after a certificate failure, and reads the answer: 2xx is
// success, anything else (3xx included: redirects are never followed) a
// BackendError through decode_error. An Auth error (401) on the first
// attempt clears the cached token for every caller and starts the second.
//
// The HTTP client keeps connections alive between requests; connect time-out
// 10 s, 30 s for a whole request; certificates are always checked. Access and
// refresh tokens are never logged and never part of an error text.
//
// Copies share one state: the HTTP client, the token state, the refresh
// lock and the rejected flag. A pending call keeps that state alive.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/cloud_api/client.hpp"
#include "backend/cloud_api/token_state.hpp"
#include "backend/error.hpp"
#include "config/provider_config/provider_config.hpp"
#include "quorval/records/json.hpp"
#include "quorval/transport/doh.hpp"
#include "quorval/transport/http_client.hpp"
#include "quorval/transport/tls.hpp"

namespace keshd::backend::cloud_api {

using config::provider_config::ProviderConfig;

template <class T>
using Pending = boost::asio::awaitable<std::expected<T, BackendError>>;

// What tests and benchmarks set; the daemon takes the defaults.
struct CloudApiOptions {
  // Trust anchors; unset: the platform's.
  std::optional<quorval::transport::tls::TlsConfig> tls;
  // Host name -> address, in place of looking the host up.
  std::map<std::string, quorval::transport::PinnedAddress> pinned;
  quorval::transport::doh::DohSettings doh;
  // Unset: the system clocks.
  std::shared_ptr<const Clock> clock;
  // How long a caller waits for a refresh that another one runs, and how
  // long a whole refresh (its DNS-over-HTTPS resend included) may take.
  std::chrono::milliseconds refresh_lock_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds refresh_timeout{std::chrono::seconds(30)};
};

enum class Method { Get, Post, Patch, Put, Delete };

class CloudApiBackend {
 public:
  // A client for `config` that writes rotated refresh tokens to
  // `persist_path` (the team's backend.toml). No token is cached yet and no
  // refresh has failed. Cannot fail.
  static CloudApiBackend with_persist_path(ProviderConfig config, std::filesystem::path persist_path,
                                           CloudApiOptions options = {});

  // The base URL without its trailing slashes, then `path` with one leading
  // slash; nothing else is changed.
  std::string cloud_url(std::string_view path) const;

  // A usable access token: the cached one, or a new one from the refresh
  // endpoint (one refresh at a time; the others wait up to 5 s and take
  // its token). A failed refresh holds every caller off for 2 to 10 s.
  Pending<std::string> access_token() const;
  // The cached token while it expires more than 60 s from now.
  std::optional<std::string> cached_access_token() const;
  // Forgets the cached token and any refresh failure, so the next call
  // refreshes at once.
  void invalidate_access_token_cache() const;
  void invalidate_cached_credential() const { invalidate_access_token_cache(); }
  // The expiry (Unix seconds) that came with the cached token.
  std::optional<std::int64_t> cached_credential_expiry_epoch() const;
  // True since the refresh endpoint answered 400 or 401, until a refresh
  // succeeds.
  bool refresh_token_rejected() const;

  // The pipeline's variants; `path` is the path and query below the base
  // URL, already escaped. A 2xx answer is read as T (an empty body fails
  // with the Json variant); the no-content variants do not read it.
  template <class T>
  Pending<T> get(std::string path) const {
    return decode_as<T>(send(Method::Get, std::move(path), std::nullopt, std::nullopt));
  }
  template <class T, class Body>
  Pending<T> post(std::string path, const Body& body, std::optional<std::string> idempotency_key) const {
    return decode_as<T>(
        send(Method::Post, std::move(path), quorval::records::to_json(body), std::move(idempotency_key)));
  }
  template <class T, class Body>
  Pending<T> patch_json(std::string path, const Body& body) const {
    return decode_as<T>(send(Method::Patch, std::move(path), quorval::records::to_json(body), std::nullopt));
  }
  template <class Body>
  Pending<void> patch_no_content(std::string path, const Body& body) const {
    return without_body(send(Method::Patch, std::move(path), quorval::records::to_json(body), std::nullopt));
  }
  template <class Body>
  Pending<void> put_no_content(std::string path, const Body& body) const {
    return without_body(send(Method::Put, std::move(path), quorval::records::to_json(body), std::nullopt));
  }
  Pending<void> delete_no_content(std::string path) const {
    return without_body(send(Method::Delete, std::move(path), std::nullopt, std::nullopt));
  }

  // What the variants share: the two attempts, and the 2xx answer or the
  // error. `json_body` is sent with content-type application/json.
  Pending<quorval::transport::HttpResponse> send(Method method, std::string path,
                                                 std::optional<std::string> json_body,
                                                 std::optional<std::string> idempotency_key) const;

  struct Shared;

 private:
  explicit CloudApiBackend(std::shared_ptr<Shared> shared);

  template <class T>
  static Pending<T> decode_as(Pending<quorval::transport::HttpResponse> sent) {
    auto answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return decode_response<T>(answer->body);
  }
  static Pending<void> without_body(Pending<quorval::transport::HttpResponse> sent);

  std::shared_ptr<Shared> shared_;
};

}  // namespace keshd::backend::cloud_api
