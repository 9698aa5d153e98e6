#include "update/channel.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "quorval/types/version.hpp"

// The release channel built into this program; none unless the build names one.
#ifndef KESHD_RELEASE_CHANNEL
#define KESHD_RELEASE_CHANNEL ""
#endif

namespace keshd::update {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

// The host of an authority: inside the brackets of an IPv6 literal, else
// before the port.
std::string_view host_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string_view running_version() {
  return quorval::types::kVersion;
}

std::optional<std::string> channel_base() {
  if (const char* value = std::getenv("KESHD_UPDATE_BASE_URL")) {
    const std::string_view base = without_trailing_slashes(text::trim(value));
    if (!base.empty()) return std::string(base);
  }
  const std::string_view built_in = without_trailing_slashes(KESHD_RELEASE_CHANNEL);
  if (built_in.empty()) return std::nullopt;
  return std::string(built_in);
}

std::string manifest_url(std::string_view base) {
  return std::string(without_trailing_slashes(base)) + "/keshd/latest.json";
}

std::optional<std::string_view> origin(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority_start);
  const std::size_t end = authority_end == std::string_view::npos ? url.size() : authority_end;
  if (end <= authority_start) return std::nullopt;
  return url.substr(0, end);
}

std::expected<void, UpdateError> ensure_transport(std::string_view url) {
  if (url.starts_with("https://")) return {};
  if (auto found = origin(url); found && found->size() > 6 && found->starts_with("http://")) {
    const std::string_view host = host_of(found->substr(7));
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") return {};
  }
  return std::unexpected(UpdateError::of("refusing to fetch " + std::string(url) +
                                         ": keshd updates are only fetched over https"));
}

std::expected<quorval::transport::HttpClient, UpdateError> http_client(std::chrono::seconds timeout) {
  quorval::transport::HttpClientOptions options;
  options.timeout = timeout;
  auto client = quorval::transport::HttpClient::create(std::move(options));
  if (!client) {
    return std::unexpected(UpdateError::of(client.error().display()).context("build the update HTTP client"));
  }
  return std::move(*client);
}

quorval::transport::HttpRequest get_request(std::string url) {
  return quorval::transport::HttpRequest{
      .method = "GET",
      .url = std::move(url),
      .headers = {{"User-Agent", "keshd/" + std::string(running_version())}},
  };
}

}  // namespace keshd::update
