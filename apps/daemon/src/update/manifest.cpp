/*
 * Names the platform at compile time and reads the release manifest over HTTP. fetch_manifest
 * builds the URL from the base, checks it, sends one request and passes the body to
 * parse_manifest. Each step returns early on failure, with the URL in the fetch and parse errors.
 */
#include "update/manifest.hpp"

#include "quorval/records/json.hpp"
#include "update/channel.hpp"
#include "update/fetch.hpp"

namespace keshd::update {

std::string_view platform_key() {
#if defined(__APPLE__)
#define KESHD_OS "macos"
#elif defined(__linux__)
#define KESHD_OS "linux"
#else
#error "unsupported operating system"
#endif
#if defined(__x86_64__)
#define KESHD_ARCH "x86_64"
#elif defined(__aarch64__)
#define KESHD_ARCH "aarch64"
#else
#error "unsupported processor architecture"
#endif
  // Adjacent string literals are joined by the compiler, so the view points at static storage and
  // stays valid for the whole run.
  return KESHD_OS "-" KESHD_ARCH;
#undef KESHD_OS
#undef KESHD_ARCH
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto manifest = quorval::records::from_json<Manifest>(text);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return std::move(*manifest);
}

boost::asio::awaitable<std::expected<FetchedManifest, UpdateError>> fetch_manifest(std::string base) {
  std::string url = manifest_url(base);
  // Checked before a client exists, so a refused URL causes no network traffic.
  if (auto allowed = ensure_transport(url); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto client = http_client(std::chrono::seconds(30));
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto response = co_await client->send(get_request(url));
  if (!response)
    co_return std::unexpected(UpdateError::of(response.error().display()).context("fetch " + url));
  // An HTTP error reply must stop here, or its body would be reported as a malformed manifest.
  if (auto failed = status_error(*response))
    co_return std::unexpected(std::move(*failed).context("fetch " + url));

  auto manifest = parse_manifest(response->body);
  if (!manifest) {
    co_return std::unexpected(
        UpdateError{{"parse " + url, "cannot decode the response body", manifest.error()}});
  }
  co_return FetchedManifest{std::move(url), std::move(*manifest)};
}

}  // namespace keshd::update
