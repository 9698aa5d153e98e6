// access_token: the cached access token, or one refresh at a time at
// POST "/v1/auth/refresh", with back-offs after failures and the rotated
// refresh token kept in memory and in backend.toml.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "backend/cloud_api/doh_send.hpp"
#include "backend/cloud_api/refresh.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "quorval/async/race.hpp"
#include "quorval/records/json.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace asio = boost::asio;
namespace transport = quorval::transport;
using namespace std::chrono_literals;
using Shared = CloudApiBackend::Shared;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How long every caller is held off after a failed refresh.
constexpr auto kBusyBackoff = 2s;
constexpr auto kRejectedBackoff = 10s;
constexpr auto kOtherBackoff = 5s;

void remember_refresh_failure(Shared& shared, const BackendError& error, std::chrono::seconds backoff) {
  const auto blocked_until = shared.options.clock->monotonic_now() + backoff;
  const std::lock_guard lock(shared.state_mutex);
  shared.token_state.refresh_failure =
      RefreshFailure{.blocked_until = blocked_until, .message = error.message()};
}

// The stored failure while its back-off lasts; a failure whose back-off
// has passed is cleared.
std::optional<BackendError> held_off(Shared& shared) {
  const auto now = shared.options.clock->monotonic_now();
  const std::lock_guard lock(shared.state_mutex);
  auto& failure = shared.token_state.refresh_failure;
  if (!failure) return std::nullopt;
  if (now < failure->blocked_until)
    return BackendError::provider(std::string(kProvider), std::nullopt, failure->message);
  failure.reset();
  return std::nullopt;
}

// The refresh exchange, its DNS-over-HTTPS resend included. The request
// carries no authorization and no request id.
asio::awaitable<std::expected<transport::HttpResponse, transport::HttpError>> send_refresh(
    transport::HttpClient client, std::string url, std::string body, transport::doh::DohSettings doh) {
  RequestBuilder build = [url, body = std::move(body)] {
    return transport::HttpRequest{
        .method = "POST", .url = url, .headers = {{"content-type", "application/json"}}, .body = body};
  };
  co_return co_await send_with_doh_fallback(std::move(client), url, std::move(build), std::move(doh));
}

// A 2xx answer whose body is no TokenResponse. The reader's message leaves
// out the values it found: they may be tokens.
BackendError unreadable_token_answer(const quorval::records::Error& error) {
  return BackendError::provider(std::string(kProvider), std::nullopt,
                                "error decoding response body: " + error.to_string_without_value());
}

// Writing a rotated refresh token waits for backend.toml's edit lock, which
// another program (a claim) may hold: the write runs on a worker thread of
// its own, never on an io thread. One thread, so writes keep their order.
asio::thread_pool& persist_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// The job itself, run on the pool: spawned there, it resumes its caller on
// the caller's own executor once done.
asio::awaitable<void> persist_job(std::shared_ptr<Shared> shared, std::string rotated) {
  persist_refresh_token(shared->config, *shared->persist_path, rotated);
  co_return;
}

asio::awaitable<void> persist_off_io(std::shared_ptr<Shared> shared, std::string rotated) {
  co_await asio::co_spawn(persist_pool().get_executor(), persist_job(std::move(shared), std::move(rotated)),
                          asio::use_awaitable);
}

struct Failed {
  BackendError error;
  std::chrono::seconds backoff;
};

// Runs one refresh while the caller holds the refresh lock: the new access
// token, or the error with its back-off.
asio::awaitable<std::expected<std::string, Failed>> refresh(std::shared_ptr<Shared> shared) {
  std::string sent_token;
  {
    const std::lock_guard lock(shared->state_mutex);
    sent_token = shared->token_state.refresh_token;
  }
  const std::string url = shared->base_url() + "/v1/auth/refresh";
  const std::string body = quorval::records::to_json(RefreshRequest{.refresh_token = sent_token});

  asio::steady_timer limit(co_await asio::this_coro::executor, shared->options.refresh_timeout);
  auto raced = co_await quorval::async::race(send_refresh(shared->client, url, body, shared->options.doh),
                                             limit.async_wait(kUseTuple));
  if (raced.index() == 1) {
    co_return std::unexpected(
        Failed{BackendError::provider(std::string(kProvider), std::nullopt, "token refresh timed out"),
               kOtherBackoff});
  }
  auto response = std::get<0>(std::move(raced));
  if (!response) co_return std::unexpected(Failed{network_error(response.error()), kOtherBackoff});

  const unsigned status = response->status;
  if (status < 200 || status > 299) {
    const bool rejected = status == 400 || status == 401;
    if (rejected) shared->refresh_token_rejected.store(true);
    co_return std::unexpected(Failed{BackendError::auth(refresh_failure_message(response->body)),
                                     rejected ? kRejectedBackoff : kOtherBackoff});
  }

  auto answer = quorval::records::from_json<TokenResponse>(response->body);
  if (!answer) co_return std::unexpected(Failed{unreadable_token_answer(answer.error()), kOtherBackoff});

  const bool rotated =
      answer->refresh_token && !answer->refresh_token->empty() && *answer->refresh_token != sent_token;
  {
    const std::lock_guard lock(shared->state_mutex);
    TokenState& state = shared->token_state;
    state.cached_token = answer->access_token;
    state.expires_at = answer->expires_at;
    state.refresh_failure.reset();
    if (rotated) state.refresh_token = *answer->refresh_token;
  }
  // Awaited under the refresh lock, so the next refresh finds the file
  // written.
  if (rotated && shared->persist_path) co_await persist_off_io(shared, *answer->refresh_token);
  shared->refresh_token_rejected.store(false);
  co_return std::move(answer->access_token);
}

}  // namespace

Pending<std::string> access_token_of(std::shared_ptr<Shared> shared) {
  if (auto token = shared->cached_access_token()) co_return std::move(*token);

  auto guard = co_await shared->refresh_lock.lock_for(shared->options.refresh_lock_wait);
  if (!guard) {
    BackendError busy = BackendError::provider(std::string(kProvider), "refresh_coordinator_busy",
                                               "token refresh coordinator is busy");
    remember_refresh_failure(*shared, busy, kBusyBackoff);
    co_return std::unexpected(std::move(busy));
  }

  // Another task may have refreshed while this one waited.
  if (auto token = shared->cached_access_token()) co_return std::move(*token);
  if (auto error = held_off(*shared)) co_return std::unexpected(std::move(*error));

  auto token = co_await refresh(shared);
  if (!token) {
    remember_refresh_failure(*shared, token.error().error, token.error().backoff);
    co_return std::unexpected(std::move(token.error().error));
  }
  co_return std::move(*token);
}

}  // namespace keshd::backend::cloud_api
