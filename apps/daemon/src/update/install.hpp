#pragma once

// Turning one manifest asset into the new managed binary, so that a broken
// download never replaces a working daemon and the replaced binary stays
// beside it as <name>.old for a rollback. The steps run in this order:
// select_asset, check_asset_url, download (which verifies), install.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "update/error.hpp"
#include "update/manifest.hpp"
#include "update/version_probe.hpp"

namespace keshd::update {

inline constexpr std::uint64_t kMaxAssetSize = 536'870'912;  // 512 MiB

// The file beside `path` named "<name>.<suffix>" (keshd.old for "old").
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

// This platform's build; "keshd <version> has no build for <key>" without one.
std::expected<Asset, UpdateError> select_asset(const Manifest& manifest, std::string_view version);

// The asset must pass the transport rule and share the manifest's origin
// (scheme, host and port as parsed, letter case aside).
std::expected<void, UpdateError> check_asset_url(std::string_view manifest_url, std::string_view asset_url);

// The asset's bytes, held in memory, never more than its announced size;
// verified before they are returned.
boost::asio::awaitable<std::expected<std::string, UpdateError>> download(Asset asset);

// The byte count and SHA-256 must be what the manifest lists.
std::expected<void, UpdateError> verify(std::string_view bytes, const Asset& asset);

// Stages the bytes as <target>.new (0755, flushed to disk), checks that it
// runs and reports `version` (leading "v" aside), then swaps it in: the
// previous binary gets the second name <target>.old (a hard link), then one
// rename puts the new one at `target`, so `target` always holds a binary.
// `before_swap` runs once the build is proven and just before the rename
// (the caller records the pending boot there, so no swapped-in build goes
// unwatched). When the final rename fails, `target` still holds the previous
// binary and no <target>.old is left. Blocking.
std::expected<void, UpdateError> install(const std::filesystem::path& target, std::string_view bytes,
                                         std::string_view version, const ProbeLimits& limits = {},
                                         const std::function<void()>& before_swap = {});

}  // namespace keshd::update
