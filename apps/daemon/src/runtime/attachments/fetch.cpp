/*
 * Downloads one attachment in four stages that share a single deadline: judge the URL, look up its
 * host, check the addresses found, then send one GET. The resolve helper does the lookup and hands
 * back plain addresses, and fetch_attachment gives the HTTP client whatever time is left. The
 * order matters, because the client is pinned to the first address of the list that was just
 * checked. Failures at each stage come back as a FetchError value whose kind tells the stages
 * apart.
 */
#include "runtime/attachments/fetch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "quorval/async/race.hpp"
#include "quorval/transport/http_client.hpp"
#include "runtime/attachments/address_guard.hpp"

namespace keshd::runtime::attachments {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
// Completions arrive as tuples that include the error_code, so a failed lookup is a value to
// inspect here and not an exception thrown from co_await.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

FetchError fail(FetchErrorKind kind, std::string message) {
  return FetchError{.kind = kind, .message = std::move(message)};
}

// One lookup, bounded by the deadline. The system resolver cannot be
// cancelled, so its answer comes through a channel that the deadline may
// stop waiting for; a late answer is dropped.
asio::awaitable<std::expected<std::vector<asio::ip::address>, FetchError>> resolve(
    const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
  // Room for one answer lets the lookup finish before anyone is receiving; without the buffer,
  // try_send would find no receiver and the result would be lost.
  auto channel = std::make_shared<Channel>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  // The handler holds shared pointers to both the channel and the resolver, since it may run after
  // this coroutine has timed out and returned.
  resolver->async_resolve(host, std::to_string(port),
                          [channel, resolver](error_code ec, tcp::resolver::results_type results) {
                            channel->try_send(ec, std::move(results));
                          });
  asio::steady_timer timer(executor, deadline);
  auto outcome =
      co_await quorval::async::race(channel->async_receive(kUseTuple), timer.async_wait(kUseTuple));
  // The index follows the argument order of race: 0 is the channel, 1 is the timer.
  if (outcome.index() == 1) {
    resolver->cancel();
    co_return std::unexpected(fail(FetchErrorKind::Resolve, "timed out looking up " + host));
  }
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec)
    co_return std::unexpected(fail(FetchErrorKind::Resolve, "cannot resolve " + host + ": " + ec.message()));
  std::vector<asio::ip::address> addresses;
  // A host may have several addresses, and all are kept so that the caller can check each one.
  for (const auto& entry : results)
    addresses.push_back(entry.endpoint().address());
  if (addresses.empty()) co_return std::unexpected(fail(FetchErrorKind::Resolve, "no address for " + host));
  co_return addresses;
}

// Only an oversized body keeps a kind of its own; other client errors, including a failure to
// create the client, become Request.
FetchError from_http_error(const quorval::transport::HttpError& error, std::size_t limit) {
  if (error.kind == quorval::transport::HttpErrorKind::BodyTooLarge) {
    return fail(FetchErrorKind::TooLarge, fmt::format("attachment exceeds {} byte limit", limit));
  }
  return fail(FetchErrorKind::Request, error.detail);
}

}  // namespace

asio::awaitable<std::expected<std::string, FetchError>> fetch_attachment(std::string url,
                                                                         FetchPolicy policy) {
  // Fixed before anything else runs, so time spent on the lookup is taken from the time for the
  // request.
  const auto deadline = Clock::now() + policy.timeout;
  auto target = fetch_target(url, policy.cloud_base_url);
  if (!target)
    co_return std::unexpected(fail(FetchErrorKind::InvalidUrl, "attachment URL refused: " + target.error()));

  auto addresses = co_await resolve(target->host, target->port, deadline);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (!target->is_cloud) {
    // One refused address is enough to refuse the URL: a host with a public and a loopback address
    // fails even when the public one comes first.
    for (const asio::ip::address& address : *addresses) {
      const std::string text = address.to_string();
      if (auto kind = refused_address_kind(text)) {
        co_return std::unexpected(fail(FetchErrorKind::Refused,
                                       fmt::format("attachment URL refused: {} resolves to a {} address ({})",
                                                   target->host, *kind, text)));
      }
    }
  }

  // The cast drops fractions, so less than one millisecond left counts as timed out. With a 30 s
  // timeout and a lookup of 25 s, the request gets 5 s.
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) co_return std::unexpected(fail(FetchErrorKind::Request, "timed out"));
  quorval::transport::HttpClientOptions options;
  options.timeout = remaining;
  // Connecting may not outlast the whole request, so the client's default is lowered when less
  // time remains.
  options.connect_timeout = std::min(options.connect_timeout, remaining);
  options.max_body_bytes = policy.max_bytes;
  // Connect to the address just checked; the URL's host still names the
  // TLS server and the Host header.
  options.pinned[target->host] = {.address = addresses->front().to_string(), .port = target->port};
  auto client = quorval::transport::HttpClient::create(std::move(options));
  if (!client) co_return std::unexpected(from_http_error(client.error(), policy.max_bytes));

  // A named request: GCC 12 destroys a braced temporary passed to a coroutine twice.
  quorval::transport::HttpRequest request;
  request.url = url;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(from_http_error(response.error(), policy.max_bytes));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(fail(FetchErrorKind::Status, fmt::format("HTTP status {}", response->status)));
  }
  // A body of exactly max_bytes is accepted.
  if (response->body.size() > policy.max_bytes) {
    co_return std::unexpected(
        fail(FetchErrorKind::TooLarge, fmt::format("attachment exceeds {} byte limit (got {} bytes)",
                                                   policy.max_bytes, response->body.size())));
  }
  // The body is a member of the response, so without the explicit move it would be copied.
  co_return std::move(response->body);
}

}  // namespace keshd::runtime::attachments
