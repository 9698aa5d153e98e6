#pragma once

// The release manifest latest.json: the channel's newest version and, per
// platform, where its binary lies with its digest and size.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "quorval/records/describe.hpp"
#include "update/error.hpp"

namespace keshd::update {

struct Asset {
  std::string url;
  std::string sha256;  // 64 hexadecimal digits, either case, blanks around ignored
  std::uint64_t size = 0;

  static constexpr auto describe() {
    using R = Asset;
    namespace r = quorval::records;
    return r::record("Asset", r::field("url", &R::url), r::field("sha256", &R::sha256),
                     r::field("size", &R::size));
  }
};

struct Manifest {
  std::string version;
  std::map<std::string, Asset> platforms;  // by platform key; absent means none

  static constexpr auto describe() {
    using R = Manifest;
    namespace r = quorval::records;
    return r::record("Manifest", r::field("version", &R::version),
                     r::field("platforms", &R::platforms).or_default());
  }
};

// The platform this program was built for, as manifests name it: operating
// system and processor architecture joined by "-" ("linux-x86_64").
std::string_view platform_key();

// The manifest in a JSON text; the error is the JSON reader's message.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

struct FetchedManifest {
  std::string url;  // where it was read; assets must share its origin
  Manifest manifest;
};

// Reads manifest_url(base) over the update transport within 30 s. Errors:
// the transport refusal, "build the update HTTP client", "fetch <url>" over
// connection, time-out and status failures, "parse <url>" over a body that
// does not read as a manifest.
boost::asio::awaitable<std::expected<FetchedManifest, UpdateError>> fetch_manifest(std::string base);

}  // namespace keshd::update
